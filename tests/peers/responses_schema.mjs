// Checks every Responses body and every stream event of a running gateway
// against the Open Responses schemas (schemas/open_responses_2026-10-23.json),
// the numbering of the events, and the typed members the official SDK reads.
// Arguments: base URL, model, and optionally a model whose turns fail (the
// failed paths are checked only then).
import OpenAI from "openai";
import assert from "node:assert/strict";
import { valid, validator } from "./open_responses_schema.mjs";

const [baseURL, model, failingModel] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "test-key", maxRetries: 0 });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const checkResponse = validator("ResponseResource");
const checkEvent = validator("StreamingEvent");

const post = (path, body) =>
  fetch(baseURL + path, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: "Bearer test-key" },
    body: JSON.stringify(body),
  });

async function blocking(body) {
  const res = await post("/responses", body);
  assert.equal(res.status, 200, await res.clone().text());
  const r = await res.json();
  valid(checkResponse, r, "a blocking answer");
  return r;
}

async function retrieve(id) {
  const res = await fetch(`${baseURL}/responses/${id}`, { headers: { authorization: "Bearer test-key" } });
  assert.equal(res.status, 200);
  const r = await res.json();
  valid(checkResponse, r, "a retrieval");
  return r;
}

// The events of a stream, each checked against the schema, numbered from 0
// with no gap, and every content event naming its item, output and part.
async function streamed(body) {
  const res = await post("/responses", { ...body, stream: true });
  assert.equal(res.status, 200);
  const text = await res.text();
  const events = [];
  for (const frame of text.split("\n\n")) {
    const data = frame.split("\n").find((l) => l.startsWith("data: "));
    if (!data || data === "data: [DONE]") continue;
    const name = frame.split("\n").find((l) => l.startsWith("event: "));
    const event = JSON.parse(data.slice(6));
    assert.equal(name, `event: ${event.type}`);
    valid(checkEvent, event, `event ${event.type}`);
    if (event.response) valid(checkResponse, event.response, `the response of ${event.type}`);
    events.push(event);
  }
  assert.deepEqual(
    events.map((e) => e.sequence_number),
    events.map((_, i) => i),
    events.map((e) => e.type).join(),
  );
  for (const e of events)
    if (/content_part|output_text/.test(e.type))
      for (const key of ["item_id", "output_index", "content_index"]) assert.ok(key in e, `${e.type} lacks ${key}`);
  return events;
}

const weather = {
  type: "function",
  name: "get_weather",
  description: "The weather of a city",
  parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
};

// Blocking: the request's values come back; the usage is the estimate.
const r = await blocking({ model, input: "xin chào 👋", temperature: 0.5, metadata: { run: "schema" } });
assert.equal(r.temperature, 0.5);
assert.deepEqual(r.metadata, { run: "schema" });
assert.equal(r.usage.total_tokens, r.usage.input_tokens + r.usage.output_tokens);
assert.ok(r.usage.input_tokens > 0 && r.usage.output_tokens > 0, JSON.stringify(r.usage));
const again = await retrieve(r.id);
assert.deepEqual(again, r);

// A text stream: its completed response is the retrieval's.
const textEvents = await streamed({ model, input: "stream me please" });
assert.equal(textEvents[0].type, "response.created");
assert.equal(textEvents.at(-1).type, "response.completed");
const done = textEvents.at(-1).response;
assert.deepEqual(await retrieve(done.id), done);
assert.equal(textEvents[0].response.created_at, done.created_at);

// Background: the first answer and the settled retrieval; then a cancel.
const bg = await blocking({ model, input: "in the background", background: true });
assert.equal(bg.background, true);
let settled = bg;
for (let i = 0; i < 200 && settled.status === "in_progress"; i++) {
  await sleep(50);
  settled = await retrieve(bg.id);
}
assert.equal(settled.status, "completed");
assert.equal(settled.created_at, bg.created_at);
const cancelRes = await post(`/responses/${bg.id}/cancel`, {});
const cancelled = await cancelRes.json();
valid(checkResponse, cancelled, "a cancel answer");
assert.equal(cancelled.status, "cancelled");
assert.equal((await retrieve(bg.id)).status, "cancelled");

if (failingModel) {
  // A turn that fails: the streamed failure and its retrieval.
  const failEvents = await streamed({ model: failingModel, input: "this fails" });
  const failed = failEvents.at(-1);
  assert.equal(failed.type, "response.failed");
  assert.equal(failed.response.status, "failed");
  assert.equal(failed.response.usage, null);
  assert.equal((await retrieve(failed.response.id)).status, "failed");
} else {
  // A tool call, streamed and blocking: the call item carries its status and
  // the tools come back with `strict`.
  const toolInput = '{"name": "get_weather", "arguments": {"city": "Huế"}}';
  const toolEvents = await streamed({ model, input: toolInput, tools: [weather] });
  const toolDone = toolEvents.at(-1).response;
  const call = toolDone.output.find((i) => i.type === "function_call");
  assert.equal(call.status, "completed");
  assert.deepEqual(toolDone.tools, [{ ...weather, strict: false }]);
  assert.deepEqual(await retrieve(toolDone.id), toolDone);
  const toolBlocking = await blocking({ model, input: toolInput, tools: [{ ...weather, strict: true }] });
  assert.equal(toolBlocking.tools[0].strict, true);

  // The SDK's typed members, and its stream helper to the final response.
  const typed = await client.responses.create({ model, input: toolInput, tools: [weather] });
  assert.deepEqual(
    typed.tools.map((t) => t.name),
    ["get_weather"],
  );
  assert.equal(typed.text.format.type, "text");
  assert.equal(typeof typed.usage.input_tokens, "number");
  assert.equal(typeof typed.usage.output_tokens_details.reasoning_tokens, "number");
  const helper = client.responses.stream({ model, input: "helper" });
  const final = await helper.finalResponse();
  assert.equal(final.status, "completed");
  assert.equal(final.text.format.type, "text");
  assert.ok(final.usage.total_tokens > 0);
}
console.log("OK");
