// responses.compact through the official OpenAI SDK on the mock: the
// compacted output, with a new message after it, continues the same thread.
import OpenAI from "openai";
import assert from "node:assert/strict";

const client = new OpenAI({ baseURL: process.argv[2], apiKey: "test-key", maxRetries: 0 });
const first = await client.responses.create({ model: "agent_default", input: "remember 42" });
const compacted = await client.responses.compact({ model: "agent_default", previous_response_id: first.id });
assert.equal(compacted.object, "response.compaction");
assert.equal(compacted.output.at(-1).type, "compaction");
assert.equal(typeof compacted.usage.total_tokens, "number");
const next = await client.responses
  .create({ model: "agent_default", input: [...compacted.output, { role: "user", content: "what was it?" }] })
  .withResponse();
assert.equal(next.data.output_text, "[mock:cont] User: what was it?");
const refused = await client.responses.compact({ model: "agent_default", input: "never sent" }).catch((e) => e);
assert.ok(refused instanceof OpenAI.BadRequestError, String(refused));
assert.equal(refused.code, "conversation_not_found");
console.log("OK");
