// 64 concurrent streamed Responses turns against a running gateway: time to
// the first "response.created" event and to the end of the turn, and the
// gateway's resident memory while the streams are open.
// Usage: node responses_stream.mjs BASE_URL GATEWAY_PID [CONCURRENCY] [ROUNDS]
import { readFileSync } from "node:fs";

const [base, pid, concurrency = "64", rounds = "3"] = process.argv.slice(2);
const n = Number(concurrency);
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);  // KiB
// A long input, so the smoothed stream stays open for a few seconds.
const input = "word ".repeat(600).trim();

async function turn() {
  const t0 = performance.now();
  const res = await fetch(`${base}/responses`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model: "agent_default", input, stream: true }),
  });
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = "";
  let created = null;
  let completed = false;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += dec.decode(value, { stream: true });
    if (created === null && buf.includes("event: response.created\n")) created = performance.now() - t0;
    if (buf.includes("event: response.completed\n")) completed = true;
  }
  if (!completed) throw new Error("stream ended without response.completed");
  return { created, total: performance.now() - t0 };
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

await turn();  // warm up
const idle = rss();
const createdAll = [];
const totalAll = [];
let peak = idle;
for (let r = 0; r < Number(rounds); r++) {
  const sampler = setInterval(() => (peak = Math.max(peak, rss())), 20);
  const results = await Promise.all(Array.from({ length: n }, turn));
  clearInterval(sampler);
  for (const x of results) {
    createdAll.push(x.created);
    totalAll.push(x.total);
  }
}
const f = (x) => x.toFixed(1);
console.log(`turns: ${createdAll.length} (${n} concurrent x ${rounds} rounds)`);
console.log(`time to response.created: p50 ${f(pct(createdAll, 50))} ms, p99 ${f(pct(createdAll, 99))} ms`);
console.log(`whole turn: p50 ${f(pct(totalAll, 50))} ms, p99 ${f(pct(totalAll, 99))} ms`);
console.log(`RSS idle ${idle} KiB, peak ${peak} KiB, per open stream ${f((peak - idle) / n)} KiB`);
