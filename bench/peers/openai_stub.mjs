// A minimal OpenAI-compatible upstream for the benchmark: POST
// /v1/chat/completions answers one fixed-shape chat.completion at once, echoing
// the last user message. Each request is timed from its headers parsed to its
// answer written, on the monotonic clock the other benchmark processes read
// (CLOCK_MONOTONIC); GET /timings answers the collected "start_ns end_ns" lines
// and empties the list. Prints "LISTENING <port>" once it accepts connections.
//
//   node openai_stub.mjs [--port N]
import http from "node:http";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
let timings = [];
let counter = 0;

function chat(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const last = messages.length ? messages[messages.length - 1].content : "";
  const content = `fast: ${typeof last === "string" ? last : JSON.stringify(last)}`;
  return {
    id: `chatcmpl-${(++counter).toString(16)}`,
    object: "chat.completion",
    created: Math.floor(Date.now() / 1000),
    model: body.model || "stub",
    choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
    usage: { prompt_tokens: 8, completion_tokens: 4, total_tokens: 12 },
  };
}

const server = http.createServer((req, res) => {
  const start = process.hrtime.bigint();
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString());
      } catch {
        body = {};
      }
      const out = JSON.stringify(chat(body));
      res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(out) });
      res.end(out);
      timings.push(`${start} ${process.hrtime.bigint()}`);
      return;
    }
    if (req.url === "/timings") {
      const out = timings.join("\n") + (timings.length ? "\n" : "");
      timings = [];
      res.writeHead(200, { "content-type": "text/plain", "content-length": Buffer.byteLength(out) });
      return res.end(out);
    }
    res.writeHead(404, { "content-length": 0 });
    res.end();
  });
});
server.keepAliveTimeout = 120000;
server.listen(Number(args.port || 0), "127.0.0.1", 4096, () => console.log(`LISTENING ${server.address().port}`));
process.on("SIGTERM", () => process.exit(0));
