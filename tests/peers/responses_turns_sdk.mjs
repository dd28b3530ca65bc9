// Every turn of a coding agent's session reaches the platform exactly once,
// driven by the official OpenAI SDK against a running gateway on the stand-in
// platform: repeated follow-ups of a stateless client, a stream aborted while
// the platform is slow to accept its follow-up and then retried, continuing
// the response id of a retry, a failed send followed by a changed request,
// and two sessions with the same opening. Arguments: base URL, model, the
// stand-in platform's origin (for /stats and /faults).
import OpenAI from "openai";
import assert from "node:assert/strict";
import { tools, ask, callOf, ids } from "./weather_tool.mjs";

const [baseURL, model, platform] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "test-key", maxRetries: 0 });
const stats = async () => (await fetch(`${platform}/stats`)).json();
const sends = async () => ((await stats()).tool_calls || {}).send_message || 0;
const arm = async (step, kind, extra = {}) => {
  const r = await fetch(`${platform}/faults`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ step, kind, count: 1, ...extra }),
  });
  assert.equal(r.status, 200, await r.text());
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const withThread = async (promise) => {
  const { data, response } = await promise.withResponse();
  return [data, response.headers.get("x-corvantis-thread-id")];
};
const callItem = (c) => ({ type: "function_call", call_id: c.call_id, name: c.name, arguments: c.arguments });
const result = (c, output) => ({ type: "function_call_output", call_id: c.call_id, output });
const opening = (city) => [
  { role: "user", content: "Weather, please." },
  { role: "user", content: ask(city) },
];

// 1. A stateless client resends the whole conversation; its follow-ups
// repeat ("continue"). Each is a turn of its own on the one thread.
{
  const [t1, thread] = await withThread(client.responses.create({ model, input: opening("Huế"), tools }));
  const c1 = callOf(t1);
  const items = [...opening("Huế"), callItem(c1), result(c1, "cloudy")];
  const before = await sends();
  const answers = [];
  for (const words of ["continue", "something else", "continue"]) {
    const [r, t] = await withThread(client.responses.create({ model, input: items, tools }));
    assert.equal(t, thread);
    answers.push(r);
    items.push({ role: "assistant", content: r.output_text }, { role: "user", content: words });
  }
  const [last, t] = await withThread(client.responses.create({ model, input: items, tools }));
  assert.equal(t, thread);
  assert.equal(await sends(), before + 4, "the result and each of the three follow-ups reach the thread");
  assert.equal(last.output_text, "fast: User: continue");
  assert.notDeepEqual(ids(last), ids(answers[1]), "the second \"continue\" is not the first one's turn");
  const again = await client.responses.create({ model, input: items, tools });
  assert.deepEqual(ids(again), ids(last), "an exact resend answers from the same turn");
  assert.equal(await sends(), before + 4);
}

// 2. The platform is slow to accept a follow-up; the client drops its stream
// and retries the exact request meanwhile: one message reaches the thread.
{
  const first = await client.responses.create({ model, input: ask("Hà Nội"), tools });
  const followUp = { model, tools, previous_response_id: first.id, input: [result(callOf(first), "rainy")] };
  const before = await sends();
  await arm("send_message", "slow", { delay_ms: 4000 });
  const controller = new AbortController();
  const stream = await client.responses.create({ ...followUp, stream: true }, { signal: controller.signal });
  const reading = (async () => {
    try {
      for await (const _ of stream);
    } catch {
      // aborted
    }
  })();
  // The platform holds the send (the slow fault was taken) when the client drops.
  for (let i = 0; i < 200 && ((await stats()).faults.send_message || 0) < 1; i++) await sleep(25);
  assert.equal((await stats()).faults.send_message, 1, "the follow-up's send reached the platform");
  controller.abort();
  await reading;
  // No event says the gateway has seen the drop; the retry below comes
  // while the send is still held (4 s) either way, and one message must
  // reach the thread whichever comes first. The pause only makes the usual
  // order, the drop seen before the retry, the likely one.
  await sleep(500);
  const retried = await client.responses.create(followUp);
  assert.equal(retried.status, "completed");
  assert.equal(await sends(), before + 1, "the aborted stream's send and its retry are one message");
  assert.equal((await stats()).faults.send_message, 1);
}

// 3. An exact resend of a follow-up answers from the same turn under a new
// id, with the same calls; continuing by the resend's id is accepted.
{
  const [t1] = await withThread(client.responses.create({ model, input: opening("Đà Nẵng"), tools }));
  const c1 = callOf(t1);
  const items = [...opening("Đà Nẵng"), callItem(c1), result(c1, "windy"), { role: "user", content: ask("Vinh") }];
  const f1 = await client.responses.create({ model, input: items, tools });
  const f2 = await client.responses.create({ model, input: items, tools });
  assert.notEqual(f2.id, f1.id);
  assert.deepEqual(ids(f2), ids(f1));
  const before = await sends();
  const next = await client.responses.create({
    model,
    tools,
    previous_response_id: f2.id,
    input: [result(callOf(f2), "breezy")],
  });
  assert.equal(next.status, "completed");
  assert.equal(await sends(), before + 1);
}

// 4. A follow-up whose send failed, streamed or blocking, leaves the
// conversation where it was: the client appends a message instead of
// repeating, and the tool result reaches the thread with it.
for (const stream of [true, false]) {
  const [t1, thread] = await withThread(client.responses.create({ model, input: opening(`Huế ${stream}`), tools }));
  const c1 = callOf(t1);
  const items = [...opening(`Huế ${stream}`), callItem(c1), result(c1, `sunny ${stream}`)];
  await arm("send_message", "fail");
  if (stream) {
    const events = [];
    for await (const ev of await client.responses.create({ model, input: items, tools, stream: true })) events.push(ev.type);
    assert.ok(events.includes("response.failed"), events.join());
  } else {
    await assert.rejects(client.responses.create({ model, input: items, tools }), (err) => err.status === 502);
  }
  items.push({ role: "user", content: "and tomorrow?" });
  const [next, t] = await withThread(client.responses.create({ model, input: items, tools }));
  assert.equal(t, thread);
  assert.ok(next.output_text.includes(`sunny ${stream}`), next.output_text);
  assert.ok(next.output_text.includes("and tomorrow?"), next.output_text);
}

// 5. Two runs of one coding agent: the same opening, two threads, each
// continued on its own.
{
  const input = opening("Cần Thơ");
  const [a1, threadA] = await withThread(client.responses.create({ model, input, tools }));
  const [b1, threadB] = await withThread(client.responses.create({ model, input, tools }));
  assert.notEqual(threadB, threadA, "the second run's answer is its own, not a replay of the delivered first");
  const before = await sends();
  const [a2, ta] = await withThread(
    client.responses.create({ model, input: [...input, callItem(callOf(a1)), result(callOf(a1), "A")], tools }),
  );
  const [b2, tb] = await withThread(
    client.responses.create({ model, input: [...input, callItem(callOf(b1)), result(callOf(b1), "B")], tools }),
  );
  assert.equal(a2.status, "completed");
  assert.equal(b2.status, "completed");
  assert.equal(ta, threadA);
  assert.equal(tb, threadB);
  assert.equal(await sends(), before + 2);
}

console.log("OK");
