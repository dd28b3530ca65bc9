// Streaming capacity: holds N streamed requests open on one gateway at once,
// half chat completions and half Responses, on an agent whose runs last long
// (bench/peers/platform.mjs agent_slow), and checks each one:
//   - HTTP 200 and a normal end (chat: "data: [DONE]"; Responses:
//     "response.completed"), no connection error;
//   - Responses streams: no silence longer than the heartbeat period
//     (12 s) plus SLACK seconds between any two pieces of output.
// Samples the gateway's resident memory before the streams and once all are
// open. Prints one JSON line:
//   {"n":..,"held":..,"errors":..,"late":..,"max_gap_s":..,"rss_idle_kib":..,"rss_open_kib":..,"per_stream_kib":..}
//
//   node streams.mjs BASE_URL GATEWAY_PID N [SLACK]
import http from "node:http";
import { readFileSync } from "node:fs";

const [base, pid, nArg, slackArg = "3"] = process.argv.slice(2);
const n = Number(nArg);
const slack = Number(slackArg);
const url = new URL(base);
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });

function open(kind, i) {
  const body =
    kind === "chat"
      ? { model: "agent_slow", stream: true, messages: [{ role: "user", content: `stream ${i}` }] }
      : { model: "agent_slow", stream: true, input: `stream ${i}` };
  const path = `${url.pathname.replace(/\/$/, "")}${kind === "chat" ? "/chat/completions" : "/responses"}`;
  return new Promise((resolve) => {
    const out = { kind, ok: false, gap: 0, error: null, opened: false };
    const payload = JSON.stringify(body);
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        path,
        method: "POST",
        agent,
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(payload) },
      },
      (res) => {
        out.opened = true;
        if (res.statusCode !== 200) out.error = `HTTP ${res.statusCode}`;
        let last = null;
        let tail = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => {
          const now = performance.now();
          // Silence is measured from response.created on (Responses streams).
          if (last !== null) out.gap = Math.max(out.gap, (now - last) / 1000);
          if (kind === "chat" || last !== null || chunk.includes("response.created")) last = now;
          tail = (tail + chunk).slice(-4096);
          if (kind === "chat" ? tail.includes("data: [DONE]") : tail.includes("event: response.completed")) out.ok = true;
        });
        res.on("end", () => resolve(out));
        res.on("error", (e) => {
          out.error = String(e);
          resolve(out);
        });
      },
    );
    req.on("error", (e) => {
      out.error = String(e.code || e);
      resolve(out);
    });
    req.end(payload);
  });
}

const idle = rss();
const pending = [];
// Opened in batches, as clients arrive, not in one burst at the listen queue.
for (let i = 0; i < n; i += 200) {
  for (let j = i; j < Math.min(n, i + 200); j++) pending.push(open(j % 2 ? "responses" : "chat", j));
  await new Promise((r) => setTimeout(r, 40));
}
await new Promise((r) => setTimeout(r, 3000));
const open_rss = rss();
const results = await Promise.all(pending);
const errors = results.filter((r) => r.error || !r.ok).length;
const late = results.filter((r) => r.kind === "responses" && r.gap > 12 + slack).length;
const held = results.filter((r) => !r.error && r.ok && !(r.kind === "responses" && r.gap > 12 + slack)).length;
const firstError = results.find((r) => r.error || !r.ok);
console.log(
  JSON.stringify({
    n,
    held,
    errors,
    late,
    max_gap_s: Number(Math.max(0, ...results.filter((r) => r.kind === "responses").map((r) => r.gap)).toFixed(1)),
    rss_idle_kib: idle,
    rss_open_kib: open_rss,
    per_stream_kib: Number(((open_rss - idle) / n).toFixed(1)),
    first_error: firstError ? firstError.error || "ended early" : null,
  }),
);
