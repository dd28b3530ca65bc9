// The figures of bench/wire_bytes.sh. Arguments: base URL, turns per figure.
const [baseURL, turnsArg = "200"] = process.argv.slice(2);
const turns = Number(turnsArg);

const tool = (name, props) => ({
  type: "function",
  name,
  description: `The ${name} tool of a coding agent`,
  parameters: { type: "object", properties: props, required: Object.keys(props) },
});
const tools = [
  tool("read_file", { path: { type: "string" } }),
  tool("write_file", { path: { type: "string" }, content: { type: "string" } }),
  tool("run_command", { command: { type: "string" }, cwd: { type: "string" } }),
];
const input = "Summarise the change in two sentences, please.";
// The mock answers its input: with tools, a call of the first one.
const callInput = (i) => JSON.stringify({ name: "read_file", arguments: { path: `src/file_${i}.cpp` } });

async function turn(body) {
  const started = performance.now();
  const res = await fetch(`${baseURL}/responses`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const bytes = Buffer.byteLength(await res.text());
  if (res.status !== 200) throw new Error(`status ${res.status}`);
  return { bytes, ms: performance.now() - started };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rows = [];
for (const [label, extra] of [
  ["blocking", {}],
  ["blocking, 3 tools", { tools }],
  ["streamed", { stream: true }],
  ["streamed, 3 tools", { stream: true, tools }],
]) {
  const results = [];
  for (let i = 0; i < turns; i++) {
    const text = extra.tools ? callInput(i) : `${input} #${i}`;
    results.push(await turn({ model: "agent_default", input: text, ...extra }));
  }
  rows.push([label, median(results.map((r) => r.bytes)), median(results.map((r) => r.ms)).toFixed(2)]);
}
console.log("turn (tools: one call)  bytes   ms (median)");
for (const [label, bytes, ms] of rows) console.log(`${label.padEnd(21)} ${String(bytes).padStart(6)}   ${ms}`);
