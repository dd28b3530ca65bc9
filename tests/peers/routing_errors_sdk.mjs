// An unknown route and a wrong method through the official OpenAI SDK: the
// SDK raises its typed errors carrying the gateway's message and code.
import OpenAI from "openai";
import assert from "node:assert/strict";

const client = new OpenAI({ baseURL: process.argv[2], apiKey: "test-key", maxRetries: 0 });

async function refusal(call) {
  try {
    await call();
  } catch (err) {
    return err;
  }
  assert.fail("the request must be refused");
}

const unknown = await refusal(() => client.get("/assistants_nowhere"));
assert.ok(unknown instanceof OpenAI.NotFoundError, String(unknown));
assert.equal(unknown.status, 404);
assert.equal(unknown.code, "unknown_url");
assert.equal(unknown.type, "invalid_request_error");
assert.match(unknown.message, /^404 Invalid URL \(GET \/v1\/assistants_nowhere\)/);

const wrong = await refusal(() => client.delete("/chat/completions"));
assert.ok(wrong instanceof OpenAI.APIError, String(wrong));
assert.equal(wrong.status, 405);
assert.equal(wrong.code, "method_not_allowed");
assert.equal(wrong.headers.get("allow"), "POST");
assert.match(wrong.message, /^405 Method DELETE is not allowed on \/v1\/chat\/completions \(allowed: POST\)/);

console.log("OK");
