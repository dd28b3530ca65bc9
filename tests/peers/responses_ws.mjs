// WebSocket mode on /v1/responses against a running gateway, with the `ws`
// client: every event checked against the Open Responses schemas, numbered
// from 0 per response, and the behaviours of the mode.
// Arguments: base URL (http://127.0.0.1:<port>/v1), model, scenario, then the
// scenario's own: "turns" (two turns, store:false continuation, queued
// creates, reconnect, refused origins), "keys <key>" (the key check on the
// upgrade), "platform <stats URL>" (on the stand-in platform: a continued
// conversation, steering, a client that leaves mid-turn),
// "limit" (the connection time limit).
import WebSocket from "ws";
import assert from "node:assert/strict";
import { valid, validator } from "./open_responses_schema.mjs";

const [baseURL, model, scenario, extra] = process.argv.slice(2);
const wsURL = baseURL.replace(/^http/, "ws") + "/responses";
const origin = new URL(baseURL).origin;

const checkResponse = validator("ResponseResource");
const checkEvent = validator("StreamingEvent");
const checkError = validator("ErrorStreamingEvent");

// Checks one server message by its kind.
function checkMessage(e) {
  assert.equal(typeof e.sequence_number, "number", JSON.stringify(e));
  if (e.type === "error") {
    valid(checkError, e, "an error event");
    assert.equal(typeof e.status, "number");
  } else if (e.type.startsWith("response.steer.")) {
    assert.equal(typeof e.steer, "object");
    assert.equal(typeof e.steer.previous_response_id, "string");
    if (e.type !== "response.steer.failed") assert.match(e.steer.id, /^steer_/);
    if (e.type === "response.steer.pending") {
      assert.equal(e.reason, "waiting_for_required_input");
      assert.ok(Array.isArray(e.required_input));
    }
    if (e.type === "response.steer.failed") {
      assert.ok("input" in e.steer);
      assert.equal(e.error.type, "invalid_request_error");
      assert.equal(typeof e.error.code, "string");
    }
  } else {
    valid(checkEvent, e, `event ${e.type}`);
    if (e.response) valid(checkResponse, e.response, `the response of ${e.type}`);
  }
}

// One connection: its messages in a queue, each read bounded in time.
class Conn {
  static open(headers = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(wsURL, { headers });
      ws.once("open", () => resolve(new Conn(ws)));
      ws.once("unexpected-response", async (_req, res) => {
        let body = "";
        for await (const chunk of res) body += chunk;
        reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode, body }));
      });
      ws.once("error", reject);
    });
  }
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = false;
    this.all = [];
    ws.on("message", (data) => {
      const e = JSON.parse(data.toString());
      checkMessage(e);
      this.all.push(e);
      this.queue.push(e);
      this.wake();
    });
    ws.on("close", () => {
      this.closed = true;
      this.wake();
    });
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  send(msg) {
    this.ws.send(JSON.stringify(msg));
  }
  // The next message; null when the connection closed first.
  async next(ms = 20000) {
    const deadline = Date.now() + ms;
    while (!this.queue.length) {
      if (this.closed) return null;
      const left = deadline - Date.now();
      assert.ok(left > 0, "no message in time");
      await new Promise((r) => {
        const t = setTimeout(r, left);
        this.waiters.push(() => (clearTimeout(t), r()));
      });
    }
    return this.queue.shift();
  }
  // Messages up to and including the first whose type is one of `types`.
  async until(...types) {
    const seen = [];
    for (;;) {
      const e = await this.next();
      assert.ok(e, `closed before ${types.join("/")}: ${seen.map((x) => x.type).join()}`);
      seen.push(e);
      if (types.includes(e.type)) return seen;
    }
  }
  // One whole turn: the events from response.created to its terminal event.
  // `read` are its events already read.
  async turn(read = []) {
    const events = [...read, ...(await this.until("response.completed", "response.failed", "error"))];
    const responseEvents = events.filter((e) => !e.type.startsWith("response.steer.") && e.type !== "error");
    if (responseEvents.length) {
      assert.equal(responseEvents[0].type, "response.created", events.map((e) => e.type).join());
      assert.equal(responseEvents[0].sequence_number, 0);
      for (let i = 1; i < events.length; i++)
        assert.ok(events[i].sequence_number > events[i - 1].sequence_number, "numbers increase");
    }
    return { events, last: events.at(-1), response: events.at(-1).response };
  }
  close() {
    this.ws.close();
  }
}

const user = (text) => ({ type: "message", role: "user", content: [{ type: "input_text", text }] });
const create = (input, more = {}) => ({ type: "response.create", model, input, ...more });
const stats = async () => (await fetch(extra)).json();
const waitFor = async (what, pred) => {
  for (let i = 0; i < 200; i++) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what} did not happen`);
};

async function refused(headers, status, code) {
  const err = await Conn.open(headers).then(
    (c) => (c.close(), null),
    (e) => e,
  );
  assert.ok(err && err.status === status, `expected ${status}, got ${err && err.status}`);
  assert.equal(JSON.parse(err.body).error.code, code);
}

async function turns() {
  // A page of another site may not open the socket; the gateway's own origin may.
  await refused({ origin: "http://evil.example" }, 403, "cross_site_request");
  await refused({ origin: "null" }, 403, "cross_site_request");
  (await Conn.open({ origin })).close();

  // Two turns on one connection, the second continuing a response not stored.
  const c = await Conn.open();
  c.send(create([user("first")], { store: false }));
  const t1 = await c.turn();
  assert.equal(t1.last.type, "response.completed", JSON.stringify(t1.last));
  assert.equal(t1.response.store, false);
  c.send(create([user("second")], { store: false, previous_response_id: t1.response.id }));
  const t2 = await c.turn();
  assert.equal(t2.last.type, "response.completed", JSON.stringify(t2.last));
  assert.equal(t2.response.previous_response_id, t1.response.id);
  assert.notEqual(t2.response.id, t1.response.id);

  // Creates sent back to back run one after another, in order.
  c.send(create("third"));
  c.send(create("fourth"));
  const t3 = await c.turn();
  const t4 = await c.turn();
  assert.equal(t3.last.type, "response.completed");
  assert.equal(t4.last.type, "response.completed");
  assert.match(JSON.stringify(t3.response.output), /third/);
  assert.match(JSON.stringify(t4.response.output), /fourth/);

  // Messages the mode does not know get error events; the connection goes on.
  c.ws.send("not json");
  assert.equal((await c.next()).error.code, "invalid_json");
  c.send({ type: "response.bogus" });
  assert.equal((await c.next()).error.param, "type");
  c.send(create("x", { background: true }));
  assert.equal((await c.next()).error.param, "background");

  // Steering a response that is not running.
  c.send({ type: "response.steer", previous_response_id: t4.response.id, input: "late" });
  let e = await c.next();
  assert.equal(e.type, "response.steer.failed");
  assert.equal(e.error.code, "response_already_completed");
  assert.equal(e.steer.input, "late");
  c.send({ type: "response.steer", previous_response_id: "resp_unknown", input: "x" });
  assert.equal((await c.next()).error.code, "response_not_found");
  c.send({ type: "response.steer", previous_response_id: t4.response.id, input: [{ role: "assistant", content: "x" }] });
  assert.equal((await c.next()).error.code, "invalid_input");

  // A warm-up answers at once and can be continued.
  c.send(create([user("tools and instructions only")], { generate: false, store: false }));
  const w = await c.turn();
  assert.equal(w.last.type, "response.completed");
  assert.deepEqual(w.response.output, []);
  c.send(create([user("after warm-up")], { store: false, previous_response_id: w.response.id }));
  assert.equal((await c.turn()).last.type, "response.completed");
  c.close();

  // After a reconnect the unstored responses are gone; a stored one continues.
  const d = await Conn.open();
  d.send(create([user("again")], { store: false, previous_response_id: t2.response.id }));
  e = await d.next();
  assert.equal(e.type, "error", JSON.stringify(e));
  assert.equal(e.status, 400);
  assert.equal(e.error.code, "previous_response_not_found");
  assert.equal(e.error.param, "previous_response_id");
  d.send(create([user("stored one")], { previous_response_id: t3.response.id }));
  const t5 = await d.turn();
  assert.equal(t5.last.type, "response.completed", JSON.stringify(t5.last));
  d.close();
}

async function keys(key) {
  await refused({}, 401, "invalid_api_key");
  await refused({ authorization: "Bearer wrong" }, 401, "invalid_api_key");
  // The key does not stand in for the origin check.
  await refused({ authorization: `Bearer ${key}`, origin: "http://evil.example" }, 403, "cross_site_request");
  const c = await Conn.open({ authorization: `Bearer ${key}` });
  c.send(create("with a key"));
  assert.equal((await c.turn()).last.type, "response.completed");
  c.close();
}

async function platform() {
  // A conversation continued by id: each turn sends once.
  const before = await stats();
  const c = await Conn.open();
  c.send(create([user("one")], { store: false }));
  const t1 = await c.turn();
  assert.equal(t1.last.type, "response.completed", JSON.stringify(t1.last));
  c.send(create([user("two")], { store: false, previous_response_id: t1.response.id }));
  const t2 = await c.turn();
  assert.equal(t2.last.type, "response.completed", JSON.stringify(t2.last));
  assert.match(t2.response.output_text, /two/);
  let now = await stats();
  assert.equal(now.delivered - before.delivered, 2, "two messages delivered");

  // Steering: accepted while the turn runs (its thread opens slowly), then the
  // automatic next turn carries the input, continuing from the steered response.
  await fetch(new URL("/faults", extra), {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ step: "send_message", kind: "slow", delay_ms: 1500 }),
  });
  c.send(create([user("three")], { store: false, previous_response_id: t2.response.id }));
  const created = await c.next();
  assert.equal(created.type, "response.created");
  c.send({ type: "response.steer", previous_response_id: created.response.id, input: "steered words" });
  const steered = await c.turn([created]);
  const accepted = steered.events.find((e) => e.type === "response.steer.accepted");
  assert.ok(accepted, steered.events.map((e) => e.type).join());
  assert.equal(accepted.steer.previous_response_id, created.response.id);
  assert.equal(steered.last.type, "response.completed");
  const successor = await c.turn();
  assert.equal(successor.last.type, "response.completed", JSON.stringify(successor.last));
  assert.equal(successor.response.previous_response_id, created.response.id);
  assert.match(successor.response.output_text, /steered words/);
  c.close();

  // A client that leaves mid-turn: the send still happens, once; the same
  // create on a new connection answers from that turn without sending again.
  const gone = await Conn.open();
  now = await stats();
  await fetch(new URL("/faults", extra), {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ step: "create_thread", kind: "slow", delay_ms: 1000 }),
  });
  gone.send(create([user("left early")]));
  assert.equal((await gone.next()).type, "response.created");
  gone.close();
  await waitFor("the abandoned turn's send", async () => (await stats()).delivered === now.delivered + 1);
  const back = await Conn.open();
  back.send(create([user("left early")]));
  const replay = await back.turn();
  assert.equal(replay.last.type, "response.completed", JSON.stringify(replay.last));
  assert.match(replay.response.output_text, /left early/);
  assert.equal((await stats()).delivered, now.delivered + 1, "sent once");
  back.close();
}

async function limit() {
  const c = await Conn.open();
  const e = await c.next();
  assert.equal(e.type, "error");
  assert.equal(e.error.code, "websocket_connection_limit_reached");
  assert.equal(await c.next(), null, "the connection closes");
}

const scenarios = { turns, keys, platform, limit };
await scenarios[scenario](extra);
console.log("OK");
