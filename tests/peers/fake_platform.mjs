// A stand-in Corvantis platform for end-to-end tests and the benchmark, built
// on the official MCP TypeScript SDK (Streamable HTTP server transport).
//
//   node fake_platform.mjs [--port N] [--access-token A] [--refresh-token R]
//                          [--tls-cert FILE --tls-key FILE]
//
// Login options (the platform is also its own OAuth authorization server):
//   --oauth-metadata full|none|openid   which discovery documents exist (default full):
//       full    protected-resource metadata naming "<origin>/auth/" (trailing slash) and
//               advertising scopes; authorization-server metadata under /auth without scopes
//       openid  only <origin>/.well-known/openid-configuration, endpoints under /oidc
//       none    no documents; the endpoints answer at /api/oauth/*
//   --issue-refresh 0     token answers carry no refresh_token
//   --expires-in none     token answers carry no expires_in
//   --tamper-state 1      the authorize endpoint sends back a different state
//   --dcr-client-id none  registration answers without client_id
//   --agents none         list_agents answers an empty list
//   --drop-create 1       the first create_thread is read whole, then its connection is
//                         closed without an answer
//   --session-cookie S    the web session the web REST API accepts (default S0)
//   --undeletable ID      DELETE /api/agents/ID is refused with 500
//   --hang-send N         the first N send_message calls deliver their message (the turn
//                         starts) but are never answered, as when the sender dies mid-send
//   --login-delay-ms N    GET /login answers after N milliseconds
//   --stream-send 1       the web app's send is answered with an event stream that
//                         sends one event and never ends, as the agent's reply does
//   --fail-upload N       the first N presigned uploads are answered 503 (storage down)
//
// Faults armed at run time (POST /faults, below) make one step of a turn misbehave:
//   steps  create_thread, send_message, get_thread, list_agents, create_attachment_upload
//          (MCP tool calls), upload (the presigned PUT), token (any POST to the token endpoint)
//   kinds  fail       HTTP 500 with a text body; nothing is done
//          rpc-error  (tool calls only) HTTP 200 carrying a JSON-RPC error; nothing is done
//          hang       the act is done (tool called, file stored), the answer never comes
//          drop       the act is done, then the connection is closed without an answer
//          trickle    (tool calls only) the act is done, then an event stream starts that
//                     carries a comment every 200 ms and never the result
//          slow       (tool calls only) the request waits "delay_ms" (default 3000) before it
//                     is handled as usual: the act and the answer both come late
//   A token request that hangs or is dropped is not granted: the refresh token stays live.
//
// Prints "LISTENING <port>" once it accepts connections.
//
// Routes:
//   POST /api/mcp          MCP endpoint; needs "Authorization: Bearer <live access token>"
//   POST /api/oauth/token  refresh_token grant; rotates the refresh token on every use
//                          and refuses a spent or unknown one with 400; authorization_code
//                          grant checking the PKCE S256 verifier, redirect_uri and client_id
//   GET  .../authorize     redirects straight to redirect_uri with code and state
//   POST .../register      dynamic client registration
//   PUT  /upload/<fileId>  presigned upload target handed out by create_attachment_upload
//   GET  /stats            counters for the tests (connections opened, requests seen);
//                          delivered counts user messages put on threads (create_thread and
//                          send_message acts), faults the faults injected per step,
//                          token_requests every POST to the token endpoint, faulted ones included
//   POST /faults           {"step", "kind", "count", "delay_ms"}: the next `count` requests of that step
//                          (default 1) get the fault; count 0 disarms; answers the armed faults
//
// Web REST API (needs the cookie "__Host-corvantis_session=<session>", else 401):
//   GET    /api/agents                                    {"agents": [{id, name}, ...]}
//   POST   /api/agents                                    creates an agent that MCP lists too;
//                                                         a modelId starting with "bad/" is refused (400)
//   PATCH  /api/agents/<id>                               applies modelId/effort/fastMode/maxThinkingTokens
//   DELETE /api/agents/<id>                               removes it from both APIs
//   GET    /api/agents/<id>/model-change-conflicts        []
// stats.web lists every web request: method, path, query, cookie_ok and the JSON body.
//
// Web app (for the browser capture and the request recorder):
//   GET  /login                         sets the session cookie (as the real login ends)
//   GET  /                              a page whose script uploads an image (multipart,
//                                       POST /api/uploads), lists threads, sends a message
//                                       naming the upload (POST /api/threads/<id>/messages)
//   POST /api/uploads                   {"id": "upl_…"}; every /api/ answer here sets a cookie
//   GET  /api/threads                   {"threads": [...]}
//   POST /api/threads/<id>/messages     {"id": "msg_…", "ok": true}
// Their requests carry "Authorization: Bearer web-secret-token"; the answers set the
// cookie "web_token=set-cookie-secret".
//
// Scripted agents:
//   agent_echo    answers "echo: <message>" after one poll that reports the run in progress
//   agent_fast    answers "fast: <message>" at once
//   agent_files   answers with the names, types and sizes of the uploaded attachments
//   agent_broken  create_thread is answered with HTTP 500
//   agent_hang    create_thread is never answered
import http from "node:http";
import https from "node:https";
import fs from "node:fs";
import { createHash, randomUUID, randomBytes } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

const AGENTS = [
  { id: "agent_echo", name: "Echo", description: "Repeats the message after one poll" },
  { id: "agent_fast", name: "Fast", description: "Repeats the message at once" },
  { id: "agent_files", name: "Files", description: "Describes the attachments it received" },
  { id: "agent_broken", name: "Broken", description: "Its threads fail with HTTP 500" },
  { id: "agent_hang", name: "Hang", description: "Its threads never answer" },
];

const stats = {
  connections: 0,
  token_requests: 0,
  mcp_posts: 0,
  initializes: 0, // sessions opened
  initialize_requests: 0, // initialize messages received, answered or refused
  dropped: 0, // create_thread requests dropped unanswered
  hung_sends: 0, // send_message calls delivered but never answered
  uploads: [],
  failed_uploads: 0,
  delivered: 0, // user messages put on threads
  faults: {}, // faults injected, per step
  tool_calls: {},
  metadata_requests: [],
  registrations: [],
  authorizations: [],
  exchanges: [],
  web: [],
  not_found: [], // paths answered 404
  login_requests: 0, // GET /login of the web app, counted when they arrive
  static_requests: 0, // the web app page's requests under /static/ (its last step)
};

// ---- OAuth: one token family whose refresh token rotates on every use ----
const liveAccess = new Set();
if (args["access-token"]) liveAccess.add(args["access-token"]);
let liveRefresh = args["refresh-token"] || null;
let issued = 0;

// ---- OAuth: login (discovery documents, registration, authorize, code grant) ----
const metadataMode = args["oauth-metadata"] || "full";
const clients = new Set(["given-client"]);
const codes = new Map();

function endpointBase(base) {
  return { full: `${base}/auth`, openid: `${base}/oidc`, none: `${base}/api/oauth` }[metadataMode];
}

function metadataDocument(path, base) {
  const ep = endpointBase(base);
  const endpoints = {
    issuer: ep,
    authorization_endpoint: `${ep}/authorize`,
    token_endpoint: `${ep}/token`,
    registration_endpoint: `${ep}/register`,
    code_challenge_methods_supported: ["S256"],
  };
  if (metadataMode === "full") {
    if (path === "/.well-known/oauth-protected-resource")
      return { resource: `${base}/api/mcp`, authorization_servers: [`${base}/auth/`], scopes_supported: ["mcp", "offline_access"] };
    if (path === "/auth/.well-known/oauth-authorization-server") return endpoints;
  }
  if (metadataMode === "openid" && path === "/.well-known/openid-configuration")
    return { ...endpoints, scopes_supported: ["openid"] };
  return null;
}

function register(body) {
  stats.registrations.push(body);
  const clientId = `dcr-${stats.registrations.length}`;
  clients.add(clientId);
  if (args["dcr-client-id"] === "none") return [201, { client_name: body.client_name }];
  return [201, { client_id: clientId, client_name: body.client_name, redirect_uris: body.redirect_uris }];
}

function authorize(params) {
  stats.authorizations.push(Object.fromEntries(params));
  const redirect = params.get("redirect_uri");
  if (!clients.has(params.get("client_id")) || params.get("response_type") !== "code" || !redirect)
    return [400, null];
  const code = `code-${randomBytes(8).toString("hex")}`;
  codes.set(code, {
    challenge: params.get("code_challenge"),
    method: params.get("code_challenge_method"),
    redirect,
    clientId: params.get("client_id"),
  });
  const target = new URL(redirect);
  target.searchParams.set("code", code);
  target.searchParams.set("state", args["tamper-state"] === "1" ? `${params.get("state")}x` : params.get("state"));
  return [302, target.toString()];
}

function codeGrant(form) {
  stats.exchanges.push(Object.fromEntries(form));
  const entry = codes.get(form.get("code"));
  codes.delete(form.get("code"));
  const verifier = form.get("code_verifier") || "";
  const digest = createHash("sha256").update(verifier, "ascii").digest("base64url");
  if (
    !entry ||
    entry.method !== "S256" ||
    digest !== entry.challenge ||
    form.get("redirect_uri") !== entry.redirect ||
    form.get("client_id") !== entry.clientId
  ) {
    return [400, { error: "invalid_grant", error_description: "code, verifier, redirect_uri or client_id do not match" }];
  }
  issued += 1;
  const access = `at-${issued}-${randomBytes(6).toString("hex")}`;
  liveAccess.add(access);
  const payload = { access_token: access, token_type: "Bearer" };
  if (args["expires-in"] !== "none") payload.expires_in = 7200;
  if (args["issue-refresh"] !== "0") {
    liveRefresh = `rt-${issued}-${randomBytes(6).toString("hex")}`;
    payload.refresh_token = liveRefresh;
  }
  return [200, payload];
}

function tokenGrant(form) {
  stats.token_requests += 1;
  if (form.get("grant_type") === "authorization_code") return codeGrant(form);
  if (form.get("grant_type") !== "refresh_token" || !liveRefresh || form.get("refresh_token") !== liveRefresh) {
    return [400, { error: "invalid_grant", error_description: "refresh token is spent or unknown" }];
  }
  issued += 1;
  const access = `at-${issued}-${randomBytes(6).toString("hex")}`;
  liveRefresh = `rt-${issued}-${randomBytes(6).toString("hex")}`;
  liveAccess.add(access);
  return [200, { access_token: access, token_type: "Bearer", expires_in: 3600, refresh_token: liveRefresh }];
}

// ---- injected faults ----
const TOOL_STEPS = ["create_thread", "send_message", "get_thread", "list_agents", "create_attachment_upload"];
const FAULT_KINDS = ["fail", "rpc-error", "hang", "drop", "trickle", "slow"];
const TOOL_ONLY_KINDS = ["rpc-error", "trickle", "slow"];
const armed = new Map(); // step -> { kind, count }

function arm(body) {
  const step = body && body.step;
  const kind = body && body.kind;
  const count = body && body.count !== undefined ? Number(body.count) : 1;
  const stepOk = TOOL_STEPS.includes(step) || step === "upload" || step === "token";
  if (!stepOk || !FAULT_KINDS.includes(kind) || (TOOL_ONLY_KINDS.includes(kind) && !TOOL_STEPS.includes(step)) || !(count >= 0))
    return [400, { error: "step, kind or count not understood" }];
  const delayMs = body && body.delay_ms !== undefined ? Number(body.delay_ms) : 3000;
  if (count === 0) armed.delete(step);
  else armed.set(step, { kind, count, delayMs });
  return [200, Object.fromEntries(armed)];
}

// The fault to inject into this request of the step, if one is armed; counts it.
function takeFault(step) {
  const fault = armed.get(step);
  if (!fault) return null;
  fault.count -= 1;
  if (fault.count <= 0) armed.delete(step);
  stats.faults[step] = (stats.faults[step] || 0) + 1;
  lastDelayMs = fault.delayMs;
  return fault.kind;
}
let lastDelayMs = 0; // the delay of the fault takeFault returned last

// Answers the request as the fault says; `act` does the work a hang or a drop
// still carries out. rpcId is the JSON-RPC id of a tool call.
function injectFault(kind, step, req, res, act, rpcId) {
  if (kind === "fail") {
    res.writeHead(500, { "content-type": "text/plain" });
    return res.end(`injected ${step} failure`);
  }
  if (kind === "rpc-error") {
    return sendJson(res, 200, { jsonrpc: "2.0", id: rpcId ?? null, error: { code: -32603, message: `injected ${step} failure` } });
  }
  if (act) act();
  if (kind === "drop") req.socket.destroy();
  if (kind === "trickle") {
    res.writeHead(200, { "content-type": "text/event-stream" });
    const timer = setInterval(() => res.write(": still working\n\n"), 200);
    req.socket.on("close", () => clearInterval(timer));
  }
  // hang: never answered
}

// ---- threads and uploads ----
const threads = new Map();
const files = new Map();
let counter = 0;
const nextId = (prefix) => `${prefix}${(++counter).toString(16).padStart(8, "0")}`;

function replyFor(thread, message, attachmentIds) {
  switch (thread.agentId) {
    case "agent_files": {
      const described = (attachmentIds || []).map((id) => {
        const f = files.get(id);
        return f && f.size !== undefined ? `${f.filename} ${f.contentType} ${f.size} bytes` : `${id} missing`;
      });
      return `attachments: ${described.join(", ") || "none"}`;
    }
    case "agent_fast":
      return `fast: ${message}`;
    default:
      return `echo: ${message}`;
  }
}

function startTurn(thread, message, attachmentIds) {
  stats.delivered += 1;
  thread.messages.push({ id: nextId("msg_"), role: "user", content: message });
  thread.pending = replyFor(thread, message, attachmentIds);
  thread.polls = 0;
  if (thread.agentId === "agent_fast") land(thread);
}

function land(thread) {
  // Assistant messages carry their text as JSON content blocks, as the platform sends them.
  const blocks = [
    { type: "thinking", thinking: "considering" },
    { type: "text", text: thread.pending },
  ];
  thread.messages.push({ id: nextId("msg_"), role: "assistant", content: "", contentBlocks: JSON.stringify(blocks) });
  thread.pending = null;
}

function textResult(payload) {
  return { content: [{ type: "text", text: JSON.stringify(payload) }] };
}

function errorResult(text) {
  return { isError: true, content: [{ type: "text", text }] };
}

function callTool(name, a, baseUrl) {
  stats.tool_calls[name] = (stats.tool_calls[name] || 0) + 1;
  switch (name) {
    case "list_agents":
      return textResult({ agents: args.agents === "none" ? [] : AGENTS });
    case "create_thread": {
      if (!AGENTS.some((x) => x.id === a.agentId)) return errorResult(`unknown agent ${a.agentId}`);
      const thread = { id: nextId("thr_"), agentId: a.agentId, messages: [], pending: null, polls: 0 };
      threads.set(thread.id, thread);
      startTurn(thread, String(a.message ?? ""), a.attachmentIds);
      return textResult({ threadId: thread.id, status: "queued" });
    }
    case "send_message": {
      const thread = threads.get(a.threadId);
      if (!thread) return errorResult(`unknown thread ${a.threadId}`);
      startTurn(thread, String(a.message ?? ""), a.attachmentIds);
      return textResult({ ok: true });
    }
    case "get_thread": {
      const thread = threads.get(a.threadId);
      if (!thread) return errorResult(`unknown thread ${a.threadId}`);
      if (thread.pending !== null) {
        if (thread.polls >= 1) land(thread);
        else thread.polls += 1;
      }
      const status = thread.pending !== null ? "IN_PROGRESS" : "completed";
      return textResult({ id: thread.id, status, messages: thread.messages.slice(-50) });
    }
    case "create_attachment_upload": {
      const fileId = nextId("file_");
      const sig = randomBytes(8).toString("hex");
      const token = randomBytes(8).toString("hex");
      files.set(fileId, { filename: a.filename, mimeType: a.mimeType, sizeBytes: a.sizeBytes, sig, token });
      return textResult({
        fileId,
        uploadUrl: `${baseUrl}/upload/${fileId}?sig=${sig}`,
        requiredHeaders: { "x-upload-token": token },
        expiresIn: 600,
      });
    }
    default:
      return errorResult(`unknown tool ${name}`);
  }
}

const TOOLS = ["list_agents", "create_thread", "send_message", "get_thread", "create_attachment_upload"].map((name) => ({
  name,
  inputSchema: { type: "object" },
}));

function newMcpServer(baseUrl) {
  const server = new Server({ name: "fake-corvantis", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));
  server.setRequestHandler(CallToolRequestSchema, async (req) =>
    callTool(req.params.name, req.params.arguments || {}, baseUrl),
  );
  return server;
}

// ---- web REST API, authenticated by the web-session cookie ----
const sessionCookie = args["session-cookie"] || "S0";
let webCounter = 0;

function cookieOk(req) {
  const cookies = (req.headers.cookie || "").split(";").map((c) => c.trim());
  return cookies.includes(`__Host-corvantis_session=${sessionCookie}`) || cookies.includes(`corvantis_session=${sessionCookie}`);
}

function handleWeb(req, res, raw, url) {
  let body = null;
  if (raw.length) {
    try {
      body = JSON.parse(raw.toString("utf8"));
    } catch {
      body = raw.toString("utf8");
    }
  }
  const ok = cookieOk(req);
  stats.web.push({ method: req.method, path: url.pathname, query: url.search, cookie_ok: ok, body });
  if (!ok) return sendJson(res, 401, { error: "web session missing or expired" });
  const parts = url.pathname.split("/").slice(3).map(decodeURIComponent); // after /api/agents
  const id = parts[0];
  if (!id) {
    if (req.method === "GET") return sendJson(res, 200, { agents: AGENTS.map((a) => ({ id: a.id, name: a.name })) });
    if (req.method === "POST") {
      if (!body || typeof body.modelId !== "string" || body.modelId.startsWith("bad/"))
        return sendJson(res, 400, { error: `unknown modelId ${body && body.modelId}` });
      const agent = { id: `agent_web_${++webCounter}`, name: body.name, description: body.description, modelId: body.modelId };
      AGENTS.push(agent);
      return sendJson(res, 200, { ...agent, effort: body.effort, fastMode: body.fastMode });
    }
    return sendJson(res, 405, { error: "method not allowed" });
  }
  const agent = AGENTS.find((a) => a.id === id);
  if (!agent) return sendJson(res, 404, { error: `no agent ${id}` });
  if (parts[1] === "model-change-conflicts" && req.method === "GET") return sendJson(res, 200, []);
  if (parts.length > 1) return sendJson(res, 404, { error: "not found" });
  if (req.method === "PATCH") {
    for (const k of ["modelId", "effort", "fastMode", "maxThinkingTokens"]) if (k in body) agent[k] = body[k];
    return sendJson(res, 200, { id, modelId: agent.modelId ?? null, effort: agent.effort ?? null, fastMode: agent.fastMode ?? null, maxThinkingTokens: agent.maxThinkingTokens ?? null });
  }
  if (req.method === "DELETE") {
    if (args.undeletable === id) return sendJson(res, 500, { error: `agent ${id} is locked` });
    AGENTS.splice(AGENTS.indexOf(agent), 1);
    res.writeHead(204);
    return res.end();
  }
  return sendJson(res, 405, { error: "method not allowed" });
}

// ---- web app: login page, the app page and its upload and send routes ----
const APP_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>app</title></head><body>
<script>
(async () => {
  const auth = { Authorization: "Bearer web-secret-token" };
  const form = new FormData();
  form.append("file", new Blob([new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 1, 2, 3])], { type: "image/png" }), "cat.png");
  const up = await (await fetch("/api/uploads", { method: "POST", body: form, headers: auth })).json();
  await fetch("/api/threads", { headers: auth });
  await fetch("/api/threads/thr_web/messages", {
    method: "POST",
    headers: { ...auth, "content-type": "application/json" },
    body: JSON.stringify({ content: "ping \u1ea3nh", attachmentIds: [up.id],
                           image: "data:image/png;base64," + "A".repeat(100), blob: "Q".repeat(300) }),
  });
  await fetch("/static/app.css").catch(() => {});
  document.title = "sent";
})();
</script></body></html>`;

function sendWebApp(res, status, payload) {
  const body = JSON.stringify(payload);
  res.writeHead(status, {
    "content-type": "application/json; charset=utf-8",
    "content-length": Buffer.byteLength(body),
    "set-cookie": "web_token=set-cookie-secret; Path=/",
  });
  res.end(body);
}

function handleWebApp(req, res, raw, url) {
  if (req.method === "GET" && url.pathname === "/login") {
    stats.login_requests += 1;
    const answer = () => {
      const html = "<!doctype html><title>login</title><p>logged in</p>";
      res.writeHead(200, {
        "content-type": "text/html; charset=utf-8",
        "content-length": Buffer.byteLength(html),
        "set-cookie": `__Host-corvantis_session=${sessionCookie}; Path=/; Secure; HttpOnly; SameSite=Lax`,
      });
      res.end(html);
    };
    setTimeout(answer, Number(args["login-delay-ms"] || 0));
    return true;
  }
  if (req.method === "GET" && url.pathname === "/") {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "content-length": Buffer.byteLength(APP_PAGE) });
    res.end(APP_PAGE);
    return true;
  }
  if (url.pathname.startsWith("/static/")) {
    stats.static_requests++;
    res.writeHead(404, { "content-length": 0 });
    res.end();
    return true;
  }
  if (req.method === "POST" && url.pathname === "/api/uploads") {
    stats.web.push({ method: req.method, path: url.pathname, query: url.search, cookie_ok: cookieOk(req), bytes: raw.length });
    sendWebApp(res, 200, { id: `upl_${randomBytes(5).toString("hex")}`, name: "cat.png" });
    return true;
  }
  if (req.method === "GET" && url.pathname === "/api/threads") {
    sendWebApp(res, 200, { threads: [{ id: "thr_web", title: "web" }] });
    return true;
  }
  if (req.method === "POST" && /^\/api\/threads\/[^/]+\/messages$/.test(url.pathname)) {
    stats.web.push({ method: req.method, path: url.pathname, query: url.search, cookie_ok: cookieOk(req), body: raw.toString("utf8") });
    if (args["stream-send"] === "1") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      res.write(`data: ${JSON.stringify({ type: "message.started" })}\n\n`);
      return true;
    }
    sendWebApp(res, 200, { id: `msg_${randomBytes(5).toString("hex")}`, ok: true });
    return true;
  }
  return false;
}

// ---- HTTP ----
const transports = new Map();

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function sendJson(res, status, payload) {
  const body = JSON.stringify(payload);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

function baseUrlOf(req) {
  return `${args["tls-cert"] ? "https" : "http"}://${req.headers.host}`;
}

async function handleMcp(req, res, raw) {
  stats.mcp_posts += 1;
  const auth = req.headers.authorization || "";
  const token = auth.startsWith("Bearer ") ? auth.slice(7) : "";
  if (!liveAccess.has(token)) {
    res.setHeader("www-authenticate", 'Bearer error="invalid_token"');
    return sendJson(res, 401, { error: "invalid_token" });
  }
  let body;
  try {
    body = JSON.parse(raw.toString("utf8"));
  } catch {
    return sendJson(res, 400, { jsonrpc: "2.0", error: { code: -32700, message: "Parse error" }, id: null });
  }
  if (body.method === "tools/call" && body.params?.name === "create_thread") {
    const agent = body.params.arguments?.agentId;
    if (agent === "agent_broken") {
      res.writeHead(500, { "content-type": "text/plain" });
      return res.end("platform exploded while creating the thread");
    }
    if (agent === "agent_hang") return; // never answered
    if (args["drop-create"] === "1" && stats.dropped === 0) {
      stats.dropped += 1;
      return req.socket.destroy();
    }
  }
  if (body.method === "tools/call") {
    const name = body.params?.name;
    const kind = takeFault(name);
    if (kind === "slow") await new Promise((resolve) => setTimeout(resolve, lastDelayMs));
    else if (kind) {
      const act = () => callTool(name, body.params.arguments || {}, baseUrlOf(req));
      return injectFault(kind, name, req, res, act, body.id);
    }
  }
  if (
    body.method === "tools/call" &&
    body.params?.name === "send_message" &&
    stats.hung_sends < Number(args["hang-send"] || 0)
  ) {
    stats.hung_sends += 1;
    callTool("send_message", body.params.arguments || {}, baseUrlOf(req));
    return; // delivered, never answered
  }
  if (isInitializeRequest(body)) stats.initialize_requests += 1;
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    if (sid || !isInitializeRequest(body)) {
      return sendJson(res, sid ? 404 : 400, {
        jsonrpc: "2.0",
        error: { code: -32000, message: sid ? "Session not found" : "No session" },
        id: null,
      });
    }
    stats.initializes += 1;
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await newMcpServer(baseUrlOf(req)).connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

function handleUpload(req, res, raw, url) {
  const fileId = url.pathname.slice("/upload/".length);
  const f = files.get(fileId);
  if (!f || url.searchParams.get("sig") !== f.sig || req.headers["x-upload-token"] !== f.token) {
    return sendJson(res, 403, { error: "bad signature" });
  }
  const store = () => {
    f.size = raw.length;
    f.contentType = req.headers["content-type"] || "";
    stats.uploads.push({ fileId, size: f.size, contentType: f.contentType, authorization: !!req.headers.authorization });
  };
  const kind = takeFault("upload");
  if (kind) return injectFault(kind, "upload", req, res, store);
  if (stats.failed_uploads < Number(args["fail-upload"] || 0)) {
    stats.failed_uploads += 1;
    return sendJson(res, 503, { error: "storage unavailable" });
  }
  store();
  res.writeHead(200, { "content-length": 0 });
  res.end();
}

async function handle(req, res) {
  const url = new URL(req.url, "http://placeholder");
  const raw = await readBody(req);
  if (req.method === "POST" && url.pathname === "/api/mcp") return handleMcp(req, res, raw);
  const ep = new URL(endpointBase(baseUrlOf(req))).pathname;
  if (req.method === "POST" && (url.pathname === "/api/oauth/token" || url.pathname === `${ep}/token`)) {
    const kind = takeFault("token");
    if (kind) {
      stats.token_requests += 1;
      return injectFault(kind, "token", req, res, null);
    }
    const [status, payload] = tokenGrant(new URLSearchParams(raw.toString("utf8")));
    return sendJson(res, status, payload);
  }
  if (req.method === "GET" && url.pathname.includes("/.well-known/")) {
    stats.metadata_requests.push(url.pathname);
    const doc = metadataDocument(url.pathname, baseUrlOf(req));
    return doc ? sendJson(res, 200, doc) : sendJson(res, 404, { error: "not found" });
  }
  if (req.method === "POST" && url.pathname === `${ep}/register`) {
    const [status, payload] = register(JSON.parse(raw.toString("utf8")));
    return sendJson(res, status, payload);
  }
  if (req.method === "GET" && url.pathname === `${ep}/authorize`) {
    const [status, location] = authorize(url.searchParams);
    if (status !== 302) return sendJson(res, status, { error: "invalid_request" });
    res.writeHead(302, { location, "content-length": 0 });
    return res.end();
  }
  if (req.method === "PUT" && url.pathname.startsWith("/upload/")) return handleUpload(req, res, raw, url);
  if (url.pathname === "/api/agents" || url.pathname.startsWith("/api/agents/")) return handleWeb(req, res, raw, url);
  if (req.method === "GET" && url.pathname === "/stats") return sendJson(res, 200, stats);
  if (req.method === "POST" && url.pathname === "/faults") {
    let body = null;
    try {
      body = JSON.parse(raw.toString("utf8"));
    } catch {}
    const [status, payload] = arm(body);
    return sendJson(res, status, payload);
  }
  if (handleWebApp(req, res, raw, url)) return;
  stats.not_found.push(url.pathname);
  sendJson(res, 404, { error: "not found" });
}

const onRequest = (req, res) =>
  handle(req, res).catch((err) => {
    if (!res.headersSent) sendJson(res, 500, { error: String(err) });
  });
const server = args["tls-cert"]
  ? https.createServer({ cert: fs.readFileSync(args["tls-cert"]), key: fs.readFileSync(args["tls-key"]) }, onRequest)
  : http.createServer(onRequest);
server.keepAliveTimeout = 30000;
server.on("connection", () => {
  stats.connections += 1;
});
server.listen(Number(args.port || 0), "127.0.0.1", () => {
  console.log(`LISTENING ${server.address().port}`);
});
process.on("SIGTERM", () => process.exit(0));
