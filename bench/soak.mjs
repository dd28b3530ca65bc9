// Mixed traffic against a running gateway for a given time: chat (blocking
// and streamed), Responses tool loops (call, output, next call) blocking and
// streamed, files (upload, list, read, delete), the auxiliary endpoints and
// the admin API. Prints one JSON line of counts: requests per kind, answers by
// status, and every failure (a 5xx, a broken stream, a refused connection or
// an unexpected status), the first few quoted.
// Usage: node soak.mjs BASE_URL SECONDS [WORKERS]
const [origin, secondsArg = "600", workersArg = "4"] = process.argv.slice(2);
const deadline = Date.now() + Number(secondsArg) * 1000;
const counts = { requests: {}, status: {}, failures: 0, samples: [] };
const tools = [
  { type: "function", name: "get_weather",
    parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] } },
];
const ask = (n) => `{"name": "get_weather", "arguments": {"city": "city ${n}"}}`;

const fail = (kind, what) => {
  counts.failures++;
  if (counts.samples.length < 10) counts.samples.push(`${kind}: ${what}`.slice(0, 300));
};
async function call(kind, method, path, body, { expect = [200], headers = {}, raw = false } = {}) {
  counts.requests[kind] = (counts.requests[kind] || 0) + 1;
  let res;
  try {
    const init = { method, headers: { ...headers } };
    if (body !== undefined) {
      if (body instanceof FormData) init.body = body;
      else { init.body = JSON.stringify(body); init.headers["content-type"] = "application/json"; }
    }
    res = await fetch(origin + path, init);
  } catch (e) {
    fail(kind, `connection: ${e.cause?.code || e.message}`);
    return null;
  }
  counts.status[res.status] = (counts.status[res.status] || 0) + 1;
  let text;
  try { text = await res.text(); } catch (e) { fail(kind, `body: ${e.message}`); return null; }
  if (!expect.includes(res.status)) { fail(kind, `HTTP ${res.status} ${text}`); return null; }
  if (raw) return text;
  try { return JSON.parse(text); } catch { fail(kind, `not JSON: ${text}`); return null; }
}
const streamOk = (kind, text, endMark) => {
  if (text !== null && !text.includes(endMark)) fail(kind, `stream without ${endMark}: ${text.slice(-200)}`);
};

let n = 0;
const kinds = {
  async chat() {
    await call("chat", "POST", "/v1/chat/completions", { model: "agent_fast", messages: [{ role: "user", content: `hi ${n++}` }] });
  },
  async chat_stream() {
    const t = await call("chat_stream", "POST", "/v1/chat/completions",
      { model: "agent_echo", stream: true, messages: [{ role: "user", content: `stream ${n++}` }] }, { raw: true });
    streamOk("chat_stream", t, "data: [DONE]");
  },
  async tool_loop() {
    let r = await call("responses", "POST", "/v1/responses", { model: "agent_fast", tools, input: ask(n++) });
    for (let turn = 0; r && turn < 3; turn++) {
      const fc = r.output?.find((i) => i.type === "function_call");
      if (!fc) { fail("responses", `no function_call in ${JSON.stringify(r.output)}`); return; }
      r = await call("responses", "POST", "/v1/responses", {
        model: "agent_fast", tools, previous_response_id: r.id,
        input: [{ type: "function_call_output", call_id: fc.call_id, output: `sunny; next ${ask(n++)}` }],
      });
    }
    if (r) await call("responses_get", "GET", `/v1/responses/${r.id}`);
  },
  async responses_stream() {
    const t = await call("responses_stream", "POST", "/v1/responses",
      { model: "agent_echo", stream: true, input: `streamed ${n++}` }, { raw: true });
    streamOk("responses_stream", t, "response.completed");
  },
  async files() {
    const form = new FormData();
    form.append("purpose", "assistants");
    form.append("file", new Blob([`notes ${n++}\n`.repeat(50)]), "notes.txt");
    const f = await call("files", "POST", "/v1/files", form);
    if (!f) return;
    await call("files", "GET", "/v1/files");
    await call("files", "GET", `/v1/files/${f.id}/content`, undefined, { raw: true });
    await call("chat", "POST", "/v1/chat/completions", { model: "agent_fast",
      messages: [{ role: "user", content: [{ type: "text", text: "read" }, { type: "file", file: { file_id: f.id } }] }] });
    await call("files", "DELETE", `/v1/files/${f.id}`);
  },
  async aux() {
    await call("aux", "GET", "/v1/models");
    await call("aux", "POST", "/v1/embeddings", { input: ["a", "b"], model: "x" });
    await call("aux", "POST", "/v1/moderations", { input: "hello" });
    await call("aux", "POST", "/v1/completions", { model: "agent_fast", prompt: "say" });
    await call("aux", "GET", "/v1/responses/resp_doesnotexist", undefined, { expect: [404] });
  },
  async admin() {
    for (const p of ["/admin/api/stats", "/admin/api/logs", "/admin/api/traces", "/admin/api/config",
                     "/admin/api/settings", "/admin/api/keys", "/admin/api/accounts"])
      await call("admin", "GET", p);
  },
};
const order = Object.keys(kinds);
async function worker(w) {
  for (let i = w; Date.now() < deadline; i++) await kinds[order[i % order.length]]();
}
await Promise.all(Array.from({ length: Number(workersArg) }, (_, w) => worker(w)));
console.log(JSON.stringify(counts));
