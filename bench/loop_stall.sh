#!/usr/bin/env bash
# How long the event loop stalls under large work: the longest wait of a
# GET /healthz probe sent every 10 ms while the gateway serves
#  - one streamed chat whose reply is about 1 MB of text (the mock answers
#    with the prompt, so a 1 MB user message gives a 1 MB reply, smoothed
#    into pieces as usual), read for STREAM_SECONDS and then dropped, and
#  - one chat that declares a tool whose `items` strings carry a
#    catastrophically backtracking `pattern`, and whose reply (the prompt
#    again) is one call of that tool holding 1,000 such strings. The chat
#    route scans the reply for calls; checking their arguments against the
#    schema is done where replies are analysed (the Responses turns), whose
#    step budget the tool tests (ValidationBudget) exercise.
# Every request runs on one event loop, so a probe waits as long as the
# longest piece of work that does not yield. Goal: under 20 ms.
#
# Starts `cvg serve --mock` on a free port with a throw-away state database.
# CVG_BIN (or BUILD) picks the build to measure (default build/cvg). The figure depends on
# the machine's load: run it on a quiet machine.
source "$(dirname "$0")/lib.sh"

STREAM_SECONDS=${STREAM_SECONDS:-5}
REPLY_BYTES=${REPLY_BYTES:-1048576}
need_cvg
start_cvg CVG -- --mock
PORT=$CVG_PORT
work=$WORK

PORT=$PORT STREAM_SECONDS=$STREAM_SECONDS REPLY_BYTES=$REPLY_BYTES WORK=$work python3 - <<'PY'
import http.client, json, os, subprocess, time

port = int(os.environ["PORT"])
work = os.environ["WORK"]
url = f"http://127.0.0.1:{port}/v1/chat/completions"

# About 1 MB of Vietnamese and ASCII words: multi-byte text, blanks to cut at.
unit = "Tài liệu hướng dẫn sử dụng đại lý cho người mới bắt đầu. Read the guide first. "
reps = int(os.environ["REPLY_BYTES"]) // len(unit.encode()) + 1
stream_body = {"model": "corvantis-default", "stream": True,
               "messages": [{"role": "user", "content": unit * reps}]}
with open(f"{work}/stream.json", "w") as f:
    json.dump(stream_body, f, ensure_ascii=False)

pattern = "^(a+)+$"
tool = {"type": "function", "function": {"name": "check_items", "description": "Checks items.",
        "parameters": {"type": "object", "properties": {"items": {"type": "array",
                       "items": {"type": "string", "pattern": pattern}}}, "required": ["items"]}}}
call = {"name": "check_items", "arguments": {"items": ["a" * 40 + "!"] * 1000}}
tool_body = {"model": "corvantis-default", "tools": [tool],
             "messages": [{"role": "user", "content": json.dumps(call)}]}
with open(f"{work}/tool.json", "w") as f:
    json.dump(tool_body, f)

def curl(body, out, extra):
    return subprocess.Popen(["curl", "-sN", "-o", out, "-w", "%{http_code} %{size_download}",
                             "-H", "Content-Type: application/json", "--data-binary", "@" + body, *extra, url],
                            stdout=subprocess.PIPE, text=True)

conn = http.client.HTTPConnection("127.0.0.1", port)
def probe():
    t0 = time.perf_counter()
    conn.request("GET", "/healthz")
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        raise SystemExit(f"probe answered {r.status}")
    return time.perf_counter() - t0

for _ in range(20):
    probe()  # warm the connection
waits = []
start = time.perf_counter()
stream = curl(f"{work}/stream.json", f"{work}/stream.out", ["--max-time", os.environ["STREAM_SECONDS"]])
tools_call = curl(f"{work}/tool.json", f"{work}/tool.out", [])
next_at = time.perf_counter()
while stream.poll() is None or tools_call.poll() is None:
    waits.append(probe())
    next_at += 0.010
    time.sleep(max(0.0, next_at - time.perf_counter()))
for _ in range(10):
    waits.append(probe())
elapsed = time.perf_counter() - start

s_code, s_bytes = stream.communicate()[0].split()
t_code, t_bytes = tools_call.communicate()[0].split()
tool_answer = json.load(open(f"{work}/tool.out"))
calls = tool_answer["choices"][0]["message"].get("tool_calls") or []
items = len(json.loads(calls[0]["function"]["arguments"])["items"]) if calls else 0
waits.sort()
ms = lambda s: f"{s * 1000:.1f} ms"
print(f"streamed chat: HTTP {s_code}, {int(s_bytes) / 1e6:.2f} MB of events in {os.environ['STREAM_SECONDS']} s "
      f"(reply {reps * len(unit.encode()) / 1e6:.2f} MB)")
print(f"tool call: HTTP {t_code}, {len(calls)} call(s) holding {items} pattern-checked strings")
print(f"probes: {len(waits)} over {elapsed:.1f} s; median {ms(waits[len(waits) // 2])}, "
      f"p99 {ms(waits[int(len(waits) * 0.99)])}, longest {ms(waits[-1])} (goal: under 20 ms)")
PY
