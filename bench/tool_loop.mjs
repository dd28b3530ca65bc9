// A coding agent's tool loop against a running gateway on the stand-in
// platform: each turn sends the result of the previous turn's function call
// by previous_response_id and gets the next call. Prints the per-turn time
// (p50/p99), the platform MCP requests per turn and, per turn, the state
// database pages written (WAL frames, counted and emptied after every turn,
// outside the timed part, so the automatic checkpoint never hides any).
// With STATE_DB "-" (the state in PostgreSQL) the pages are not counted. The
// store's statements per turn (on PostgreSQL, its round trips) come from the
// gateway's /metrics, the request log's batches included.
// Usage: node tool_loop.mjs BASE_URL STATS_URL STATE_DB [TURNS]
import { execFileSync } from "node:child_process";

const [base, statsURL, stateDb, turnsArg = "50"] = process.argv.slice(2);
const walFrames = () =>
  stateDb === "-" ? 0 : Number(
    execFileSync("python3", [
      "-c",
      "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); " +
        "n=c.execute('PRAGMA wal_checkpoint(PASSIVE)').fetchone()[1]; c.execute('PRAGMA wal_checkpoint(TRUNCATE)'); print(n)",
      stateDb,
    ]),
  );
const turns = Number(turnsArg);
const tools = [
  {
    type: "function",
    name: "get_weather",
    parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
  },
];
const ask = (n) => `{"name": "get_weather", "arguments": {"city": "city ${n}"}}`;
const post = async (body) => {
  const res = await fetch(`${base}/responses`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model: "agent_fast", tools, ...body }),
  });
  const json = await res.json();
  if (res.status !== 200) throw new Error(`HTTP ${res.status}: ${JSON.stringify(json)}`);
  return json;
};
const mcpPosts = async () => (await (await fetch(statsURL)).json()).mcp_posts;
const storeStatements = async () => {
  const text = await (await fetch(`${base.replace(/\/v1$/, "")}/metrics`)).text();
  const line = text.split("\n").find((l) => l.startsWith("cvg_store_statements_total "));
  return line ? Number(line.split(" ")[1]) : NaN;
};
const callOf = (r) => r.output.find((i) => i.type === "function_call");

let prev = await post({ input: ask(0) });
const posts0 = await mcpPosts();
const statements0 = await storeStatements();
walFrames();
const times = [];
let frames = 0;
for (let n = 1; n <= turns; n++) {
  const call = callOf(prev);
  if (!call) {
    console.log(`turn ${n}: the reply held no function call; stopping`);
    break;
  }
  const t0 = performance.now();
  prev = await post({
    previous_response_id: prev.id,
    input: [{ type: "function_call_output", call_id: call.call_id, output: ask(n) }],
  });
  times.push(performance.now() - t0);
  frames += walFrames();
}
const posts = (await mcpPosts()) - posts0;
const statements = (await storeStatements()) - statements0;
times.sort((a, b) => a - b);
const pct = (p) => times[Math.min(times.length - 1, Math.floor((p / 100) * times.length))].toFixed(2);
console.log(`turns:               ${times.length}`);
console.log(`turn p50 / p99:      ${pct(50)} ms / ${pct(99)} ms`);
console.log(`MCP requests / turn: ${(posts / times.length).toFixed(1)}`);
if (stateDb !== "-") console.log(`DB pages / turn:     ${(frames / times.length).toFixed(1)} (WAL frames)`);
console.log(`DB statements / turn: ${(statements / times.length).toFixed(1)}`);
