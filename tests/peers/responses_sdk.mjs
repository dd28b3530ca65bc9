// Drives the Responses API of a running gateway with the official OpenAI SDK:
// blocking, the stream helper, background with retrieval, cancellation, and
// a streamed tool call. Arguments: base URL, model, the reply's prefix.
import OpenAI from "openai";
import assert from "node:assert/strict";

const [baseURL, model = "agent_default", prefix = "[mock:agent_default] "] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "test-key", maxRetries: 0 });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Blocking: the answer and a retrieval carry the same items.
const blocking = await client.responses.create({ model, input: "xin chào 👋" });
assert.equal(blocking.status, "completed");
assert.equal(blocking.output_text, prefix + "xin chào 👋");
assert.match(blocking.output[0].id, /^msg_[0-9a-f]{20}$/);
const retrieved = await client.responses.retrieve(blocking.id);
assert.deepEqual(retrieved.output, blocking.output);

// The stream helper checks the event lifecycle; an unknown item kind in the
// input is skipped, never refused.
const stream = client.responses.stream({
  model,
  input: [
    { type: "reasoning", id: "rs_1", summary: [] },
    { role: "user", content: "stream me please" },
  ],
});
const names = [];
let text = "";
for await (const event of stream) {
  names.push(event.type);
  if (event.type === "response.output_text.delta") text += event.delta;
}
const streamed = await stream.finalResponse();
assert.equal(names[0], "response.created");
assert.equal(names.at(-1), "response.completed");
assert.ok(names.indexOf("response.output_item.added") < names.indexOf("response.output_text.delta"), names.join());
assert.equal(text, prefix + "User: stream me please");
assert.equal(streamed.output_text, text);
const streamedAgain = await client.responses.retrieve(streamed.id);
assert.equal(streamedAgain.status, "completed");
assert.deepEqual(
  streamedAgain.output.map((i) => i.id),
  streamed.output.map((i) => i.id),
);

// A streamed tool call arrives as a function_call item with stable ids.
const toolStream = client.responses.stream({
  model,
  input: '{"name": "get_weather", "arguments": {"city": "Huế"}}',
  tools: [
    {
      type: "function",
      name: "get_weather",
      parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
    },
  ],
});
const toolEvents = [];
for await (const event of toolStream) toolEvents.push(event.type);
const toolResponse = await toolStream.finalResponse();
assert.equal(toolEvents.at(-1), "response.completed");
const call = toolResponse.output.find((i) => i.type === "function_call");
assert.ok(call, JSON.stringify(toolResponse.output));
assert.equal(call.name, "get_weather");
assert.deepEqual(JSON.parse(call.arguments), { city: "Huế" });
assert.match(call.call_id, /^call_[0-9a-f]{24}$/);
const toolAgain = await client.responses.retrieve(toolResponse.id);
assert.deepEqual(
  toolAgain.output.map((i) => [i.id, i.call_id]),
  toolResponse.output.map((i) => [i.id, i.call_id]),
);

// Background: answered at once, resolved by retrieval.
const bg = await client.responses.create({ model, input: "in the background", background: true });
assert.equal(bg.status, "in_progress");
let settled = bg;
for (let i = 0; i < 100 && settled.status === "in_progress"; i++) {
  await sleep(50);
  settled = await client.responses.retrieve(bg.id);
}
assert.equal(settled.status, "completed");
assert.equal(settled.output_text, prefix + "in the background");

// Cancel: the note, then a retrieval that reports the cancellation.
const cancelled = await client.responses.cancel(settled.id);
assert.equal(cancelled.status, "cancelled");
assert.match(cancelled.metadata.note, /no upstream cancel API/);
const afterCancel = await client.responses.retrieve(settled.id);
assert.equal(afterCancel.status, "cancelled");

try {
  await client.responses.retrieve("resp_missing");
  assert.fail("an unknown response must be 404");
} catch (err) {
  assert.ok(err instanceof OpenAI.NotFoundError, String(err));
}
console.log("OK");
