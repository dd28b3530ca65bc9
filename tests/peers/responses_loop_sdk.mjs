// A coding agent's tool loop against a running gateway, driven by the
// official OpenAI SDK: a function call, its result by previous_response_id,
// an exact retry, a stale result, a stateless client resending the whole
// conversation, and two identical follow-ups at once. Arguments: base URL,
// model, the stand-in platform's /stats URL (which counts send_message calls).
import OpenAI from "openai";
import assert from "node:assert/strict";
import { tools, ask, callOf, ids } from "./weather_tool.mjs";

const [baseURL, model, statsURL] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "test-key", maxRetries: 0 });
const sends = async () => ((await (await fetch(statsURL)).json()).tool_calls || {}).send_message || 0;
const threadOf = async (promise) => (await promise.withResponse()).response.headers.get("x-corvantis-thread-id");

// 1. A function call, then its result by previous_response_id.
const first = await client.responses.create({ model, input: ask("Huế"), tools });
const call = callOf(first);
assert.equal(call.name, "get_weather");
const before = await sends();
const followUp = {
  model,
  tools,
  previous_response_id: first.id,
  input: [{ type: "function_call_output", call_id: call.call_id, output: "sunny, 31°C" }],
};
const second = await client.responses.create(followUp);
assert.equal(second.status, "completed");
assert.equal(await sends(), before + 1);

// 2. An exact retry answers from the same turn without sending again.
const retried = await client.responses.create(followUp);
assert.notEqual(retried.id, second.id);
assert.deepEqual(ids(retried), ids(second));
assert.equal(await sends(), before + 1);

// 3. A stale result for the same call is refused.
try {
  await client.responses.create({
    ...followUp,
    input: [{ type: "function_call_output", call_id: call.call_id, output: "rainy" }],
  });
  assert.fail("a stale result must be refused");
} catch (err) {
  assert.equal(err.status, 409, String(err));
}
assert.equal(await sends(), before + 1);

// 4. A stateless client resends the whole conversation every turn.
const history = [
  { role: "user", content: "Weather, please." },
  { role: "user", content: ask("Hà Nội") },
];
const turn1 = client.responses.create({ model, input: history, tools });
const thread1 = await threadOf(turn1);
const t1 = await turn1;
const c1 = callOf(t1);
const resend = [
  ...history,
  { type: "function_call", call_id: c1.call_id, name: c1.name, arguments: c1.arguments },
  { type: "function_call_output", call_id: c1.call_id, output: "cloudy" },
];
const sentBefore = await sends();
const turn2 = client.responses.create({ model, input: resend, tools });
assert.equal(await threadOf(turn2), thread1);
const t2 = await turn2;
assert.equal(await sends(), sentBefore + 1);
const t2again = await client.responses.create({ model, input: resend, tools });
assert.deepEqual(ids(t2again), ids(t2));
assert.equal(await sends(), sentBefore + 1);

// 5. Two identical follow-ups together: one message reaches the thread and
// both answers carry the same items.
const third = await client.responses.create({ model, input: ask("Đà Nẵng"), tools });
const c3 = callOf(third);
const racing = {
  model,
  tools,
  previous_response_id: third.id,
  input: [{ type: "function_call_output", call_id: c3.call_id, output: "windy" }],
};
const raceBefore = await sends();
const [a, b] = await Promise.all([client.responses.create(racing), client.responses.create(racing)]);
assert.deepEqual(ids(a), ids(b));
assert.equal(await sends(), raceBefore + 1);

console.log("OK");
