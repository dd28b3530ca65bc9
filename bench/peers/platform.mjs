// A minimal stand-in for the Corvantis platform, for the benchmark only: plain
// node:http, MCP over JSON answers (no SDK, no sessions kept beyond an id), so
// its own cost per request stays small and is measured.
//
//   node platform.mjs [--port N] [--run-seconds S]
//
// Agents:
//   agent_fast   the reply lands with the thread: the first poll sees it
//   agent_slow   the run lasts --run-seconds (60 by default); polls before then
//                report it in progress
//
// Every MCP request is timed from its headers parsed to its answer written,
// on the process's monotonic clock (CLOCK_MONOTONIC, the one the other
// benchmark processes read too). GET /timings answers the collected
// "start_ns end_ns" lines and empties the list; GET /stats the counters.
// Prints "LISTENING <port>" once it accepts connections.
import http from "node:http";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const runNs = BigInt(Math.round(Number(args["run-seconds"] || 60) * 1e9));

const AGENTS = [
  { id: "agent_fast", name: "Fast", description: "Answers at once" },
  { id: "agent_slow", name: "Slow", description: "Answers after a long run" },
];
const threads = new Map();
let counter = 0;
const stats = { connections: 0, mcp_posts: 0, tool_calls: {}, threads: 0 };
let timings = [];

const text = (payload) => ({ content: [{ type: "text", text: JSON.stringify(payload) }] });

function reply(thread, now) {
  if (thread.agentId === "agent_slow" && now < thread.landsAt) {
    return { id: thread.id, status: "running", messages: [thread.user] };
  }
  const blocks = JSON.stringify([{ type: "text", text: thread.answer }]);
  return {
    id: thread.id,
    status: "completed",
    messages: [thread.user, { id: `${thread.id}_a`, role: "assistant", content: "", contentBlocks: blocks }],
  };
}

function callTool(name, a, now) {
  stats.tool_calls[name] = (stats.tool_calls[name] || 0) + 1;
  switch (name) {
    case "list_agents":
      return text({ agents: AGENTS });
    case "create_thread":
    case "send_message": {
      let thread = threads.get(a.threadId);
      if (name === "create_thread") {
        const id = `thr_${(++counter).toString(16).padStart(8, "0")}`;
        thread = { id, agentId: a.agentId };
        threads.set(id, thread);
        stats.threads += 1;
      }
      if (!thread) return { isError: true, content: [{ type: "text", text: `unknown thread ${a.threadId}` }] };
      const message = String(a.message ?? "");
      thread.user = { id: `${thread.id}_u${++counter}`, role: "user", content: message };
      thread.answer = `fast: ${message}`;
      thread.landsAt = now + runNs;
      return name === "create_thread" ? text({ threadId: thread.id, status: "queued" }) : text({ ok: true });
    }
    case "get_thread": {
      const thread = threads.get(a.threadId);
      if (!thread) return { isError: true, content: [{ type: "text", text: `unknown thread ${a.threadId}` }] };
      const out = reply(thread, now);
      // A finished thread is not polled again: forget it so 100,000 chats keep the peer small.
      if (out.status === "completed") threads.delete(a.threadId);
      return text(out);
    }
    default:
      return { isError: true, content: [{ type: "text", text: `unknown tool ${name}` }] };
  }
}

function answer(res, status, payload, headers = {}) {
  const body = payload === undefined ? "" : JSON.stringify(payload);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body), ...headers });
  res.end(body);
}

function handleMcp(req, res, raw, start) {
  stats.mcp_posts += 1;
  const msg = JSON.parse(raw);
  const now = process.hrtime.bigint();
  if (msg.method === "initialize") {
    answer(
      res,
      200,
      {
        jsonrpc: "2.0",
        id: msg.id,
        result: {
          protocolVersion: msg.params?.protocolVersion ?? "2025-06-18",
          capabilities: { tools: {} },
          serverInfo: { name: "bench-platform", version: "1" },
        },
      },
      { "mcp-session-id": `s${++counter}` },
    );
  } else if (msg.id === undefined) {
    res.writeHead(202, { "content-length": 0 });
    res.end();
  } else if (msg.method === "tools/call") {
    answer(res, 200, { jsonrpc: "2.0", id: msg.id, result: callTool(msg.params.name, msg.params.arguments || {}, now) });
  } else {
    answer(res, 200, { jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "no such method" } });
  }
  timings.push(`${start} ${process.hrtime.bigint()}`);
}

const server = http.createServer((req, res) => {
  const start = process.hrtime.bigint();
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    if (req.method === "POST" && req.url === "/api/mcp") return handleMcp(req, res, Buffer.concat(chunks).toString(), start);
    if (req.url === "/timings") {
      const body = timings.join("\n") + (timings.length ? "\n" : "");
      timings = [];
      res.writeHead(200, { "content-type": "text/plain", "content-length": Buffer.byteLength(body) });
      return res.end(body);
    }
    if (req.url === "/stats") return answer(res, 200, stats);
    answer(res, 404, { error: "not found" });
  });
});
server.keepAliveTimeout = 120000;
server.headersTimeout = 0;
server.requestTimeout = 0;
server.maxConnections = 100000;
server.on("connection", () => (stats.connections += 1));
server.listen(Number(args.port || 0), "127.0.0.1", 4096, () => console.log(`LISTENING ${server.address().port}`));
process.on("SIGTERM", () => process.exit(0));
