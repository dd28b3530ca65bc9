#!/usr/bin/env python3
"""A bad-input sweep over every route of a running gateway: malformed JSON,
wrong types, huge and deeply nested bodies, invalid UTF-8, odd and repeated
headers, path traversal and a slow client. Every answer must be below 500,
carry the error envelope when it is a refusal, and the gateway must live.
Usage: bench/bad_input.py PORT   (a gateway serving the mock upstream)"""
import json, socket, sys, time

PORT = int(sys.argv[1])
ROUTES = [
    ("POST", "/v1/chat/completions"), ("POST", "/v1/completions"), ("POST", "/v1/embeddings"),
    ("POST", "/v1/moderations"), ("POST", "/v1/responses"), ("POST", "/v1/responses/resp_x/cancel"),
    ("GET", "/v1/responses/resp_x"), ("POST", "/v1/files"), ("GET", "/v1/files"), ("GET", "/v1/files/file-x"),
    ("GET", "/v1/files/file-x/content"), ("DELETE", "/v1/files/file-x"), ("GET", "/v1/models"),
    ("GET", "/v1/tools"), ("GET", "/v1/accounts"), ("GET", "/v1/health"), ("GET", "/healthz"),
    ("POST", "/admin/api/settings"), ("GET", "/admin/api/settings"), ("POST", "/admin/api/keys"),
    ("DELETE", "/admin/api/keys/k1"), ("POST", "/admin/api/config"), ("POST", "/admin/api/model-tune"),
    ("POST", "/admin/api/install"), ("POST", "/admin/api/deprovision"), ("POST", "/admin/api/traces/clear"),
    ("GET", "/admin/api/traces/t1"), ("GET", "/admin/api/logs"), ("GET", "/admin/api/stats"),
    ("GET", "/admin/api/accounts"), ("GET", "/admin/api/install/status"),
]
BODIES = {
    "malformed": b'{"model": "x", "messages": [',
    "not_object": b'[1,2,3]',
    "wrong_types": json.dumps({"model": [], "messages": 5, "input": {"a": 1}, "tools": "x", "stream": "yes",
                               "max_tokens": "many", "temperature": {}, "limit": -1, "value": None}).encode(),
    "null_items": json.dumps({"model": None, "messages": [None, 1, "s", {"role": 5, "content": {"x": 1}}],
                              "input": [None, 3, [], {"type": 7}]}).encode(),
    "deep": b'{"messages":' + b'[' * 100000 + b']' * 100000 + b'}',
    "deep_obj": b'{"a":' * 50000 + b'1' + b'}' * 50000,
    "huge": b'{"model":"m","messages":[{"role":"user","content":"' + b'x' * (60 * 1024 * 1024) + b'"}]}',
    "bad_utf8": b'{"model":"\xff\xfe","messages":[{"role":"user","content":"\xc3\x28 \xed\xa0\x80"}],"input":"\x80"}',
    "empty": b'',
    "nul": b'{"model":"a\x00b","messages":[{"role":"user","content":"\\u0000"}]}',
    "big_numbers": b'{"model":"m","max_tokens":1e999,"n":-99999999999999999999999,"temperature":1e-400,'
                   b'"messages":[{"role":"user","content":"hi"}],"limit":1e308}',
}

def request(method, path, body=b"", headers=(), slow=False):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{PORT}", "Connection: close"]
    if not any(h.lower().startswith("content-type:") for h in headers):
        head.append("Content-Type: application/json")
    if not any(h.lower().startswith("content-length:") for h in headers):
        head.append(f"Content-Length: {len(body)}")
    head += list(headers)
    data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
    if slow:
        for i in range(0, len(data), 7):
            s.sendall(data[i:i + 7]); time.sleep(0.02)
    else:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
    out = b""
    try:
        while chunk := s.recv(65536):
            out += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    if not out:
        return None, b""
    status = int(out.split(b" ", 2)[1])
    return status, out.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in out else b""

problems, total = [], 0
def check(label, status, body, path):
    global total
    total += 1
    if status is None:
        problems.append(f"{label}: connection closed without an answer"); return
    # 501 (a feature not set up), 502/504 (the platform) and 507 (full disk) are
    # answers of the gateway's own, in the envelope; any other 5xx is a fault.
    if status >= 500 and status not in (501, 502, 503, 504, 507):
        problems.append(f"{label}: {status} {body[:200]!r}"); return
    if status >= 400 and (path.startswith("/v1") or path.startswith("/admin/api")):
        try:
            doc = json.loads(body)
            if status in (404, 405, 422) and isinstance(doc.get("detail"), str):
                return  # the router's own refusals: no route, wrong method, a non-integer path id
            err = doc["error"]
            assert isinstance(err, dict) and "message" in err
        except Exception:
            if status == 400 and body == b"Bad Request" and label.endswith(("[two lengths]", "[odd bearer]")):
                return  # the HTTP parser refuses a message that is not valid HTTP/1.1
            problems.append(f"{label}: {status} without the error envelope: {body[:200]!r}")

for method, path in ROUTES:
    for name, body in BODIES.items():
        st, b = request(method, path, body)
        check(f"{method} {path} [{name}]", st, b, path)
for method, path, headers, label in [
    ("POST", "/v1/chat/completions", ["Content-Type: text/plain"], "text/plain body"),
    ("POST", "/v1/chat/completions", ["Content-Length: 5", "Content-Length: 7"], "two lengths"),
    ("POST", "/v1/chat/completions", ["X-Account-Id: a", "X-Account-Id: b"], "two account ids"),
    ("POST", "/v1/chat/completions", ["X-Account-Id: ../../etc"], "account traversal"),
    ("POST", "/v1/chat/completions", ["Authorization: Bearer \x7f\x01"], "odd bearer"),
    ("POST", "/v1/chat/completions", ["Authorization: Basic Zm9vOmJhcg=="], "basic auth"),
    ("POST", "/v1/files", ["Content-Type: multipart/form-data; boundary="], "empty boundary"),
    ("POST", "/v1/files", ["Content-Type: multipart/form-data; boundary=x"], "unframed multipart"),
    ("GET", "/v1/models", ["Origin: http://evil.example", "Origin: null"], "two origins"),
    ("GET", "/v1/models", ["X-Long: " + "a" * 60000], "long header"),
]:
    st, b = request(method, path, BODIES["null_items"], headers)
    check(f"{method} {path} [{label}]", st, b, path)
for path in ["/admin/../v1/models", "/admin/ui/../../../../etc/passwd", "/admin/ui/%2e%2e/%2e%2e/etc/passwd",
             "/admin/assets/..%2f..%2fstate.db", "/v1/files/..%2f..%2fetc%2fpasswd/content", "/%00", "/v1/%ff",
             "/admin/api/traces/%00", "/" + "a/" * 5000, "/v1/files?limit=abc&after=%zz&order=sideways"]:
    st, b = request("GET", path)
    check(f"GET {path[:60]} [traversal]", st, b, path)
    if st == 200 and b"root:" in b:
        problems.append(f"GET {path}: served a file outside its folder")
st, b = request("POST", "/v1/chat/completions",
                b'{"model":"m","messages":[{"role":"user","content":"slow"}]}', slow=True)
check("POST /v1/chat/completions [slow client]", st, b, "/v1")
st, _ = request("GET", "/healthz")
alive = st == 200
print(f"{total} requests; {len(problems)} problems; gateway {'alive' if alive else 'DEAD'}")
for p in problems:
    print("  " + p)
sys.exit(0 if alive and not problems else 1)
