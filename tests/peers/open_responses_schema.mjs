// The Open Responses schemas (schemas/open_responses_2026-10-23.json) as
// validators, for the peers that check a gateway's bodies and events.
import Ajv from "ajv";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const doc = JSON.parse(readFileSync(new URL("./schemas/open_responses_2026-10-23.json", import.meta.url)));
const ajv = new Ajv({ strict: false, allErrors: true });
ajv.addSchema(doc);

// The validator of one schema of the document's components.
export const validator = (name) => ajv.getSchema(`${doc.$id}#/components/schemas/${name}`);

// Fails, naming `what` and the schema's complaints, unless `check` accepts `value`.
export function valid(check, value, what) {
  assert.ok(check(value), `${what} fails the schema: ${ajv.errorsText(check.errors)}\n${JSON.stringify(value)}`);
}
