#!/usr/bin/env bash
# Throughput of the gateway's HTTP path against nginx on the same machine.
#
# Starts `cvg serve --mock` and an nginx (one worker, the same single event
# loop the gateway has) serving a static JSON body of similar size, then runs
# wrk at 64 connections against GET /healthz and a blocking
# POST /v1/chat/completions on the mock (every chat writes a usage row and a
# trace to the state database, as in normal use; a second gateway with traces
# off shows their cost), and prints requests per second, p50/p99 latency and
# the ratio to nginx. CVG_BIN picks another build of the gateway to measure.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}

for p in wrk nginx; do
  if ! command -v "$p" >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null
  fi
done

CVG_BIN=${CVG_BIN:-build-release/cvg}
if [[ "$CVG_BIN" == build-release/cvg && ! -x build-release/cvg ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCVG_BUILD_TESTS=OFF >/dev/null
  cmake --build build-release --target cvg -j"$(nproc)" >/dev/null
fi

work=$(mktemp -d)
cleanup() {
  [[ -n "${cvg_pid:-}" ]] && kill "$cvg_pid" 2>/dev/null || true
  [[ -n "${quiet_pid:-}" ]] && kill "$quiet_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
CVG_PORT=$(free_port)
NGX_PORT=$(free_port)
QUIET_PORT=$(free_port)

# The gateway, on a throw-away state database, recording usage and traces.
HOME="$work" GATEWAY_STATE_PATH="$work/state.db" GATEWAY_TRACE_BODIES=1 \
  "$CVG_BIN" serve --mock --port "$CVG_PORT" >"$work/cvg.log" 2>&1 &
cvg_pid=$!
# The same with traces off (usage rows are still written).
mkdir -p "$work/quiet"
HOME="$work/quiet" GATEWAY_STATE_PATH="$work/quiet/state.db" GATEWAY_TRACE_BODIES=0 \
  "$CVG_BIN" serve --mock --port "$QUIET_PORT" >"$work/quiet.log" 2>&1 &
quiet_pid=$!

# nginx serving a body shaped like the gateway's answers.
mkdir -p "$work/www"
echo -n '{"status":"ok","version":"0.2.1","upstream":"mock"}' >"$work/www/healthz"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$NGX_PORT;
    location / { root $work/www; default_type application/json; }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf"

for port in "$CVG_PORT" "$QUIET_PORT"; do
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

cat >"$work/chat.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"agent_default","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Say hello to the benchmark."}]}'
LUA

# Prints "rps p50 p99" for one wrk run.
run() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" 2>/dev/null | awk '
    /^Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    END { print rps, p50, p99 }'
}

echo "wrk: $CONNS connections, $THREADS threads, $DURATION each"
read -r n_rps n_p50 n_p99 < <(run "http://127.0.0.1:$NGX_PORT/healthz")
read -r h_rps h_p50 h_p99 < <(run "http://127.0.0.1:$CVG_PORT/healthz")
read -r c_rps c_p50 c_p99 < <(run -s "$work/chat.lua" "http://127.0.0.1:$CVG_PORT/v1/chat/completions")
read -r q_rps q_p50 q_p99 < <(run -s "$work/chat.lua" "http://127.0.0.1:$QUIET_PORT/v1/chat/completions")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * a / b : 0) }'; }
printf '%-34s %12s %10s %10s %8s\n' "target" "req/s" "p50" "p99" "vs nginx"
printf '%-34s %12s %10s %10s %8s\n' "nginx static (1 worker)" "$n_rps" "$n_p50" "$n_p99" "100%"
printf '%-34s %12s %10s %10s %8s\n' "cvg GET /healthz" "$h_rps" "$h_p50" "$h_p99" "$(ratio "$h_rps" "$n_rps")"
printf '%-34s %12s %10s %10s %8s\n' "cvg chat (usage + traces)" "$c_rps" "$c_p50" "$c_p99" "$(ratio "$c_rps" "$n_rps")"
printf '%-34s %12s %10s %10s %8s\n' "cvg chat (usage, traces off)" "$q_rps" "$q_p50" "$q_p99" "$(ratio "$q_rps" "$n_rps")"
