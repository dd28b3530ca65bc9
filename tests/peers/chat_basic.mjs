// Drives a gateway on the mock upstream with the official OpenAI SDK:
// lists models, runs a blocking chat completion and reads an error envelope.
import OpenAI from "openai";
import assert from "node:assert/strict";

const client = new OpenAI({ baseURL: process.argv[2], apiKey: "test-key", maxRetries: 0 });

const models = await client.models.list();
const ids = [];
for await (const m of models) ids.push(m.id);
assert.deepEqual(ids, ["agent_default", "agent_research"]);

const chat = await client.chat.completions.create({
  model: "agent_research",
  messages: [{ role: "user", content: "xin chào 👋" }],
});
assert.equal(chat.object, "chat.completion");
assert.equal(chat.choices[0].message.content, "[mock:agent_research] xin chào 👋");
assert.equal(chat.choices[0].finish_reason, "stop");

try {
  await client.chat.completions.create({ model: "agent_default", messages: [] });
  assert.fail("an empty message list must be refused");
} catch (err) {
  assert.ok(err instanceof OpenAI.BadRequestError, String(err));
  assert.equal(err.status, 400);
  assert.equal(err.param, "messages");
}
// Streamed chat: the SDK parses every chunk; the deltas join into the answer.
const long = "a fairly long message that the gateway cuts into several smoothed pieces on the way out";
const stream = await client.chat.completions.create({
  model: "agent_research",
  messages: [{ role: "user", content: long }],
  stream: true,
});
let text = "";
let finish = null;
let chunks = 0;
for await (const chunk of stream) {
  chunks++;
  const choice = chunk.choices[0];
  if (choice.delta.content) text += choice.delta.content;
  if (choice.finish_reason) finish = choice.finish_reason;
}
assert.equal(text, "[mock:agent_research] " + long);
assert.equal(finish, "stop");
assert.ok(chunks >= 4, `expected several chunks, got ${chunks}`);

// Streamed tool calls arrive in one chunk with their indexes.
const toolStream = await client.chat.completions.create({
  model: "agent_default",
  tools: [{ type: "function", function: { name: "get_weather", parameters: { type: "object" } } }],
  messages: [{ role: "user", content: '{"name": "get_weather", "arguments": {"city": "Huế"}}' }],
  stream: true,
});
const calls = [];
let toolFinish = null;
for await (const chunk of toolStream) {
  const choice = chunk.choices[0];
  for (const c of choice.delta.tool_calls ?? []) calls.push(c);
  if (choice.finish_reason) toolFinish = choice.finish_reason;
}
assert.equal(toolFinish, "tool_calls");
assert.equal(calls.length, 1);
assert.equal(calls[0].index, 0);
assert.equal(calls[0].function.name, "get_weather");
assert.equal(calls[0].function.arguments, '{"city": "Huế"}');

// The SDK asks for base64 embeddings by default and decodes them itself.
const emb = await client.embeddings.create({ model: "any", input: ["a b a", "b a a"] });
assert.equal(emb.data.length, 2);
const v = emb.data[0].embedding;
assert.equal(v.length, 256);
assert.deepEqual(emb.data[1].embedding, v);
const sorted = v.filter((x) => x !== 0).map((x) => Math.round(x * 1e6) / 1e6).sort();
assert.deepEqual(sorted, [0.447214, 0.894427]);
console.log("OK");
