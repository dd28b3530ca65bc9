#!/usr/bin/env bash
# The whole benchmark in one run, printed as one table: each figure of the
# gateway beside its reference, measured in the same run, and the ratio.
#
#   bench/run-all.sh                       # everything (about 10 minutes)
#   bench/run-all.sh --quick               # shorter runs and fewer streams (about 3 minutes)
#   bench/run-all.sh --sections http,added # only some sections
#
# Sections:
#   http     requests per second and p50/p99 at 1, 16 and 64 connections:
#            GET /healthz and blocking chat on the mock (traces on and off)
#            against nginx (one worker) serving a static JSON of the same size;
#            blocking chat over a local platform that answers at once
#            (bench/peers/platform.mjs) against @portkey-ai/gateway forwarding
#            the same chat to a local OpenAI-compatible stub (bench/peers/openai_stub.mjs)
#   added    time each gateway adds beyond its upstream's own, one connection,
#            requests one after another; both upstreams log their time per request
#   streams  STREAMS (10,000; --quick 1,000) streamed chat and Responses requests
#            held open at once against runs lasting RUN_SECONDS (60; --quick 20):
#            how many are held without errors and with heartbeats on time, and
#            resident memory per open stream
#   memory   start-up time to the first answered /healthz; resident memory idle
#            and after 50,000 and 100,000 chats over the platform (--quick: 10,000 and 20,000)
#   db       SQLite read and write transactions per chat and per Responses
#            turn, and time per write, with traces on and off (counted by a
#            preloaded wrapper, bench/peers/sqlite_count.c)
#   stall    bench/loop_stall.sh: the longest /healthz wait while a 1 MB reply
#            is streamed and a pathological tool call is scanned
#
# Environment: BUILD or CVG_BIN (the gateway to measure; build/cvg by default),
# DURATION (each wrk run, 5s; --quick 2s).
source "$(dirname "$0")/lib.sh"

SECTIONS=http,added,streams,memory,db,stall
QUICK=0
while (($#)); do
  case "$1" in
    --quick) QUICK=1 ;;
    --sections) SECTIONS=$2; shift ;;
    --sections=*) SECTIONS=${1#*=} ;;
    -h | --help) sed -n '2,/^source/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if ((QUICK)); then
  DURATION=${DURATION:-2s}; STREAMS=${STREAMS:-1000}; RUN_SECONDS=${RUN_SECONDS:-20}
  CHATS=${CHATS:-20000}; SEQ=${SEQ:-500}
else
  DURATION=${DURATION:-5s}; STREAMS=${STREAMS:-10000}; RUN_SECONDS=${RUN_SECONDS:-60}
  CHATS=${CHATS:-100000}; SEQ=${SEQ:-2000}
fi
want() { [[ ",$SECTIONS," == *",$1,"* ]]; }

# Many open streams need many descriptors, in this shell and every child.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

need_apt wrk nginx:nginx-light curl python3 node:nodejs npm:npm cc:gcc
need_cvg
want http && need_portkey
want added && need_portkey

ROWS="$WORK/rows"
: >"$ROWS"
# One table row: measure, cvg's figure, the reference's figure, ratio, goal.
row() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$ROWS"; }
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

CHAT_BODY="$WORK/chat.json"
cat >"$CHAT_BODY" <<'JSON'
{"model":"agent_fast","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Say hello to the benchmark."}]}
JSON

# Gateways over local upstreams, shared by the sections that need them.
platform_started=0
ensure_platform_gateway() {
  ((platform_started)) && return 0
  start_bench_platform --run-seconds "$RUN_SECONDS"
  start_cvg_mcp PLAT "$BENCHPLATFORM_PORT" GATEWAY_TRACE_BODIES=1
  platform_started=1
}
portkey_started=0
ensure_portkey() {
  ((portkey_started)) && return 0
  start_listening_peer STUB bench/peers openai_stub.mjs --port 0
  PORTKEY_PORT=$(free_port)
  bench_spawn bash -c 'cd bench/portkey && exec node_modules/.bin/gateway --port="$1"' _ "$PORTKEY_PORT" \
    >"$WORK/portkey.out" 2>&1
  wait_http "http://127.0.0.1:$PORTKEY_PORT/"
  PORTKEY_HEADERS=(x-portkey-provider openai x-portkey-custom-host "http://127.0.0.1:$STUB_PORT/v1"
    Authorization "Bearer sk-bench")
  portkey_started=1
}
post_ok() { # URL BODY_FILE [curl header options]
  local url=$1 body=$2
  shift 2
  [[ $(curl -s -o "$WORK/last.json" -w '%{http_code}' -H 'Content-Type: application/json' "$@" \
    --data-binary "@$body" "$url") == 200 ]] || { echo "no 200 from $url:" >&2; cat "$WORK/last.json" >&2; return 1; }
}

# ---- http ---------------------------------------------------------------------
if want http; then
  echo "== http: wrk $DURATION per figure" >&2
  start_cvg MOCK GATEWAY_TRACE_BODIES=1 -- --mock
  start_cvg QUIET GATEWAY_TRACE_BODIES=0 -- --mock
  curl -s "http://127.0.0.1:$MOCK_PORT/healthz" >"$WORK/healthz.json"
  start_nginx "$WORK/healthz.json"
  ensure_platform_gateway
  ensure_portkey
  post_ok "http://127.0.0.1:$PLAT_PORT/v1/chat/completions" "$CHAT_BODY"
  post_ok "http://127.0.0.1:$PORTKEY_PORT/v1/chat/completions" "$CHAT_BODY" \
    -H "x-portkey-provider: openai" -H "x-portkey-custom-host: http://127.0.0.1:$STUB_PORT/v1" -H "Authorization: Bearer sk-bench"
  wrk_post_script "$CHAT_BODY" >"$WORK/chat.lua"
  wrk_post_script "$CHAT_BODY" "${PORTKEY_HEADERS[@]}" >"$WORK/portkey.lua"
  fig() { echo "$1/s p50 $2 p99 $3 ms${4:+ ($4 err)}" | sed 's/ (0 err)//'; }
  for c in 1 16 64; do
    read -r n_rps n_p50 n_p99 n_err < <(wrk_run "$c" "$DURATION" "http://127.0.0.1:$NGINX_PORT/healthz")
    read -r h_rps h_p50 h_p99 h_err < <(wrk_run "$c" "$DURATION" "http://127.0.0.1:$MOCK_PORT/healthz")
    read -r m_rps m_p50 m_p99 m_err < <(wrk_run "$c" "$DURATION" "http://127.0.0.1:$MOCK_PORT/v1/chat/completions" -s "$WORK/chat.lua")
    read -r q_rps q_p50 q_p99 q_err < <(wrk_run "$c" "$DURATION" "http://127.0.0.1:$QUIET_PORT/v1/chat/completions" -s "$WORK/chat.lua")
    read -r p_rps p_p50 p_p99 p_err < <(wrk_run "$c" "$DURATION" "http://127.0.0.1:$PLAT_PORT/v1/chat/completions" -s "$WORK/chat.lua")
    read -r k_rps k_p50 k_p99 k_err < <(wrk_run "$c" "$DURATION" "http://127.0.0.1:$PORTKEY_PORT/v1/chat/completions" -s "$WORK/portkey.lua")
    nginx_fig=$(fig "$n_rps" "$n_p50" "$n_p99" "$n_err")
    row "GET /healthz, $c conn (ref nginx)" "$(fig "$h_rps" "$h_p50" "$h_p99" "$h_err")" "$nginx_fig" "$(ratio_pct "$h_rps" "$n_rps")" ">= 90%"
    row "chat on mock, usage+traces, $c conn (ref nginx)" "$(fig "$m_rps" "$m_p50" "$m_p99" "$m_err")" "$nginx_fig" "$(ratio_pct "$m_rps" "$n_rps")" ">= 40%"
    row "chat on mock, traces off, $c conn (ref nginx)" "$(fig "$q_rps" "$q_p50" "$q_p99" "$q_err")" "$nginx_fig" "$(ratio_pct "$q_rps" "$n_rps")" ""
    row "chat over platform, $c conn (ref portkey+stub)" "$(fig "$p_rps" "$p_p50" "$p_p99" "$p_err")" "$(fig "$k_rps" "$k_p50" "$k_p99" "$k_err")" "$(ratio_pct "$p_rps" "$k_rps")" ""
  done
fi

# ---- added --------------------------------------------------------------------
if want added; then
  echo "== added: $SEQ chats one after another through each gateway" >&2
  ensure_platform_gateway
  ensure_portkey
  curl -s "http://127.0.0.1:$BENCHPLATFORM_PORT/timings" >/dev/null
  python3 bench/peers/seq_client.py "http://127.0.0.1:$PLAT_PORT/v1/chat/completions" "$CHAT_BODY" "$SEQ" >"$WORK/cvg.seq"
  curl -s "http://127.0.0.1:$BENCHPLATFORM_PORT/timings" >"$WORK/cvg.up"
  curl -s "http://127.0.0.1:$STUB_PORT/timings" >/dev/null
  python3 bench/peers/seq_client.py "http://127.0.0.1:$PORTKEY_PORT/v1/chat/completions" "$CHAT_BODY" "$SEQ" \
    "x-portkey-provider: openai" "x-portkey-custom-host: http://127.0.0.1:$STUB_PORT/v1" "Authorization: Bearer sk-bench" \
    >"$WORK/portkey.seq"
  curl -s "http://127.0.0.1:$STUB_PORT/timings" >"$WORK/portkey.up"
  read -r _ c50 c99 cup cerr < <(python3 bench/peers/added_time.py "$WORK/cvg.seq" "$WORK/cvg.up")
  read -r _ k50 k99 kup kerr < <(python3 bench/peers/added_time.py "$WORK/portkey.seq" "$WORK/portkey.up")
  row "time added per chat, 1 conn, p50 (ms)" "$c50" "$k50 (portkey)" "$(ratio_pct "$c50" "$k50")" "< portkey"
  row "time added per chat, 1 conn, p99 (ms)" "$c99" "$k99 (portkey)" "$(ratio_pct "$c99" "$k99")" "<= 0.3 ms, < portkey"
  row "upstream's own time per chat, p50 (ms)" "$cup (platform, 2 MCP calls)" "$kup (stub, 1 call)" "" ""
  ((cerr + kerr)) && row "errors in the sequential runs" "$cerr" "$kerr" "" "0"
fi

# ---- streams ------------------------------------------------------------------
if want streams; then
  echo "== streams: $STREAMS open at once, runs of $RUN_SECONDS s" >&2
  start_listening_peer SLOWPLATFORM bench/peers platform.mjs --port 0 --run-seconds "$RUN_SECONDS"
  # Polls back off to 3 s (10,000 streams poll the platform ~3,000 times a
  # second). A Responses heartbeat goes out 12 s after the last output, also
  # while a poll is still waiting for its answer: one second of slack.
  start_cvg_mcp STREAMS "$SLOWPLATFORM_PORT" GATEWAY_POLL_INTERVAL=3
  post_ok "http://127.0.0.1:$STREAMS_PORT/v1/chat/completions" "$CHAT_BODY"
  node bench/peers/streams.mjs "http://127.0.0.1:$STREAMS_PORT/v1" "$STREAMS_PID" "$STREAMS" 1 >"$WORK/streams.json"
  eval "$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" ".join(f"s_{k}={json.dumps(str(v) if v is not None else chr(32)[:0])}" for k,v in d.items()))' "$WORK/streams.json")"
  row "open streams held (chat + Responses, ${RUN_SECONDS} s runs)" "$s_held of $s_n" "" "" ">= 10000"
  row "streams with errors / heartbeat late" "$s_errors / $s_late${s_first_error:+ ($s_first_error)}" "" "" "0 / 0"
  row "Responses heartbeat: longest silence (s)" "$s_max_gap_s" "12 + 1 allowed" "" ""
  row "resident memory per open stream (KiB)" "$s_per_stream_kib" "" "" "< 50 KB"
  bench_stop "$STREAMS_PID"
  bench_stop "$SLOWPLATFORM_PID"
fi

# ---- memory -------------------------------------------------------------------
if want memory; then
  echo "== memory: start-up and $CHATS chats over the platform" >&2
  start_bench_platform_once() { [[ -n "${BENCHPLATFORM_PORT:-}" ]] || start_bench_platform --run-seconds "$RUN_SECONDS"; }
  start_bench_platform_once
  mkdir -p "$WORK/START"
  write_tokens "$WORK/START/tokens.json" "$BENCHPLATFORM_PORT"
  port=$(free_port)
  startup_ms=$(python3 - "$CVG_BIN" "$port" "$WORK/START" "$BENCHPLATFORM_PORT" <<'PY'
import os, socket, subprocess, sys, time
binary, port, home, pport = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
env = dict(os.environ, HOME=home, GATEWAY_STATE_PATH=f"{home}/state.db", GATEWAY_UPSTREAM="mcp",
           CORVANTIS_MCP_URL=f"http://127.0.0.1:{pport}/api/mcp", CORVANTIS_TOKEN_FILE=f"{home}/tokens.json")
t0 = time.monotonic()
p = subprocess.Popen([binary, "serve", "--port", str(port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
req = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
while True:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(req)
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        time.sleep(0.0005)
print(f"{(time.monotonic() - t0) * 1000:.1f}")
p.terminate()
p.wait()
PY
)
  row "start-up to first answered /healthz (ms)" "$startup_ms" "" "" ""
  start_cvg_mcp MEM "$BENCHPLATFORM_PORT" GATEWAY_TRACE_BODIES=1
  post_ok "http://127.0.0.1:$MEM_PORT/v1/chat/completions" "$CHAT_BODY"
  sleep 1
  idle=$(rss_kib "$MEM_PID")
  half=$((CHATS / 2))
  wrk_post_script "$CHAT_BODY" >"$WORK/count.lua"
  # Chats in 10-second wrk runs until at least $1 have been answered.
  chats() {
    local done_n=0 n
    while ((done_n < $1)); do
      n=$(wrk -t2 -c16 -d10s --timeout 10s -s "$WORK/count.lua" "http://127.0.0.1:$MEM_PORT/v1/chat/completions" 2>/dev/null |
        awk '/requests in/ {print $1}')
      done_n=$((done_n + ${n:-0}))
      ((${n:-0} > 0)) || break
    done
    echo "$done_n"
  }
  n_mid=$(chats "$half")
  mid=$(rss_kib "$MEM_PID")
  n_full=$((n_mid + $(chats "$half")))
  full=$(rss_kib "$MEM_PID")
  row "resident memory idle (KiB)" "$idle" "" "" "< 20 MB"
  row "resident memory after $n_mid / $n_full chats (KiB)" "$mid / $full" "" "" ""
  row "growth over the last $((n_full - n_mid)) chats (KiB)" "$((full - mid))" "" "" "~0 (bounded)"
  bench_stop "$MEM_PID"
fi

# ---- db -----------------------------------------------------------------------
if want db; then
  echo "== db: transactions per request" >&2
  cc -O2 -shared -fPIC -o "$WORK/sqlite_count.so" bench/peers/sqlite_count.c -ldl -lpthread
  cat >"$WORK/resp.json" <<'JSON'
{"model":"agent_fast","input":"Say hello to the benchmark."}
JSON
  for traces in 1 0; do
    name=DB$traces
    start_cvg "$name" GATEWAY_TRACE_BODIES=$traces LD_PRELOAD="$WORK/sqlite_count.so" \
      SQLITE_COUNT_FILE="$WORK/$name.count" -- --mock
    port_var=${name}_PORT
    count() { sleep 0.2; cat "$WORK/$name.count"; }
    per() { # label path body
      post_ok "http://127.0.0.1:${!port_var}$2" "$3"
      read -r r0 w0 ns0 _ < <(count)
      for _ in $(seq 200); do post_ok "http://127.0.0.1:${!port_var}$2" "$3"; done
      read -r r1 w1 ns1 _ < <(count)
      local label="$1, traces $([[ $traces == 1 ]] && echo on || echo off)"
      row "$label: read / write transactions" \
        "$(awk -v a=$((r1 - r0)) -v b=$((w1 - w0)) 'BEGIN { printf "%.2f / %.2f", a / 200, b / 200 }')" "" "" ""
      row "$label: time per write (ms)" \
        "$(awk -v ns=$((ns1 - ns0)) -v w=$((w1 - w0)) 'BEGIN { printf "%.3f", w ? ns / w / 1e6 : 0 }')" "" "" ""
    }
    per "per chat" /v1/chat/completions "$CHAT_BODY"
    per "per Responses turn" /v1/responses "$WORK/resp.json"
    pid_var=${name}_PID
    bench_stop "${!pid_var}"
  done
fi

# ---- stall --------------------------------------------------------------------
if want stall; then
  echo "== stall: loop_stall.sh" >&2
  CVG_BIN="$CVG_BIN" bash bench/loop_stall.sh >"$WORK/stall.out" 2>&1 || true
  longest=$(sed -n 's/.*longest \([0-9.]*\) ms.*/\1/p' "$WORK/stall.out")
  row "longest /healthz wait under big replies (ms)" "${longest:-failed}" "" "" "< 20 ms"
fi

# ---- the table ----------------------------------------------------------------
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "cvg: $CVG_BIN; $(nproc) cores; load average $load_start at the start, $load_end at the end;" \
  "$(($(date +%s) - started)) s"
python3 - "$ROWS" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
head = ["measure", "cvg", "reference", "ratio", "goal"]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
fmt = "  ".join("{:<%d}" % w for w in widths)
print(fmt.format(*head))
print("  ".join("-" * w for w in widths))
for r in rows:
    print(fmt.format(*r))
PY
