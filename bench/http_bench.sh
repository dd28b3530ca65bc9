#!/usr/bin/env bash
# Throughput of the gateway's HTTP path against nginx on the same machine.
#
# Starts `cvg serve --mock` and an nginx (one worker, the same single event
# loop the gateway has) serving a static JSON body of similar size, then runs
# wrk at CONNS (64) connections against GET /healthz and a blocking
# POST /v1/chat/completions on the mock (every chat writes a usage row and a
# trace to the state database, as in normal use; a second gateway with traces
# off shows their cost), and prints requests per second, p50/p99 latency and
# the ratio to nginx; the same at one connection (the time per chat the
# gateway adds, measured by a client in C). Then the same chat (usage + traces) at WORKER_CONNS
# (16 and 64) connections against `--workers 1` and `--workers 2` (two
# processes on one port and one state file), each beside nginx with as many
# worker processes serving the static body at the same connections.
# WORKERS_ONLY=1 runs only that second table. CVG_BIN (or BUILD) picks another
# build to measure.
# bench/run-all.sh runs this and more in one table.
source "$(dirname "$0")/lib.sh"

DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
WORKER_CONNS=${WORKER_CONNS:-16 64}
WORKERS_ONLY=${WORKERS_ONLY:-0}

need_apt wrk nginx:nginx-light
need_cvg

start_cvg TRACED GATEWAY_TRACE_BODIES=1 -- --mock
((WORKERS_ONLY)) || start_cvg QUIET GATEWAY_TRACE_BODIES=0 -- --mock
start_cvg TWO GATEWAY_TRACE_BODIES=1 -- --mock --workers 2
curl -s "http://127.0.0.1:$TRACED_PORT/healthz" >"$WORK/healthz.json"
start_nginx "$WORK/healthz.json"
start_nginx "$WORK/healthz.json" 2
NGINX2_PORT=$NGINX_PORT
start_nginx "$WORK/healthz.json"

cat >"$WORK/chat.json" <<'JSON'
{"model":"agent_default","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Say hello to the benchmark."}]}
JSON
wrk_post_script "$WORK/chat.json" >"$WORK/chat.lua"

echo "wrk: $CONNS connections, $DURATION each"
if ((!WORKERS_ONLY)); then
read -r n_rps n_p50 n_p99 _ < <(wrk_run "$CONNS" "$DURATION" "http://127.0.0.1:$NGINX_PORT/healthz")
read -r h_rps h_p50 h_p99 _ < <(wrk_run "$CONNS" "$DURATION" "http://127.0.0.1:$TRACED_PORT/healthz")
read -r c_rps c_p50 c_p99 _ < <(wrk_run "$CONNS" "$DURATION" "http://127.0.0.1:$TRACED_PORT/v1/chat/completions" -s "$WORK/chat.lua")
read -r q_rps q_p50 q_p99 _ < <(wrk_run "$CONNS" "$DURATION" "http://127.0.0.1:$QUIET_PORT/v1/chat/completions" -s "$WORK/chat.lua")

printf '%-34s %12s %10s %10s %8s\n' "target" "req/s" "p50 ms" "p99 ms" "vs nginx"
printf '%-34s %12s %10s %10s %8s\n' "nginx static (1 worker)" "$n_rps" "$n_p50" "$n_p99" "100%"
printf '%-34s %12s %10s %10s %8s\n' "cvg GET /healthz" "$h_rps" "$h_p50" "$h_p99" "$(ratio_pct "$h_rps" "$n_rps")"
printf '%-34s %12s %10s %10s %8s\n' "cvg chat (usage + traces)" "$c_rps" "$c_p50" "$c_p99" "$(ratio_pct "$c_rps" "$n_rps")"
printf '%-34s %12s %10s %10s %8s\n' "cvg chat (usage, traces off)" "$q_rps" "$q_p50" "$q_p99" "$(ratio_pct "$q_rps" "$n_rps")"
echo
fi

# One connection, one request after another (wrk, a client in C): the time a
# chat takes is the gateway's own (the mock answers in-process), beside nginx
# serving its static body, so the client's and the kernel's share shows too.
if ((!WORKERS_ONLY)); then
read -r s1_rps s1_p50 s1_p99 _ < <(wrk_run 1 "$DURATION" "http://127.0.0.1:$NGINX_PORT/healthz")
read -r g1_rps g1_p50 g1_p99 _ < <(wrk_run 1 "$DURATION" "http://127.0.0.1:$TRACED_PORT/v1/chat/completions" -s "$WORK/chat.lua")
printf '%-34s %12s %10s %10s\n' "one connection" "req/s" "p50 ms" "p99 ms"
printf '%-34s %12s %10s %10s\n' "nginx static" "$s1_rps" "$s1_p50" "$s1_p99"
printf '%-34s %12s %10s %10s\n' "cvg chat (usage + traces)" "$g1_rps" "$g1_p50" "$g1_p99"
echo
fi

# Chat (usage + traces) on 1 and 2 workers, each beside nginx with as many workers.
printf '%-34s %12s %10s %10s %8s %8s\n' "chat (usage + traces)" "req/s" "p50 ms" "p99 ms" "vs 1" "vs nginx"
for conns in $WORKER_CONNS; do
  read -r n1_rps n1_p50 n1_p99 _ < <(wrk_run "$conns" "$DURATION" "http://127.0.0.1:$NGINX_PORT/healthz")
  read -r o_rps o_p50 o_p99 _ < <(wrk_run "$conns" "$DURATION" "http://127.0.0.1:$TRACED_PORT/v1/chat/completions" -s "$WORK/chat.lua")
  read -r n2_rps n2_p50 n2_p99 _ < <(wrk_run "$conns" "$DURATION" "http://127.0.0.1:$NGINX2_PORT/healthz")
  read -r t_rps t_p50 t_p99 _ < <(wrk_run "$conns" "$DURATION" "http://127.0.0.1:$TWO_PORT/v1/chat/completions" -s "$WORK/chat.lua")
  printf '%-34s %12s %10s %10s %8s %8s\n' "nginx static, 1 worker, $conns conns" "$n1_rps" "$n1_p50" "$n1_p99" "100%" "100%"
  printf '%-34s %12s %10s %10s %8s %8s\n' "--workers 1, $conns conns" "$o_rps" "$o_p50" "$o_p99" "100%" "$(ratio_pct "$o_rps" "$n1_rps")"
  printf '%-34s %12s %10s %10s %8s %8s\n' "nginx static, 2 workers, $conns conns" "$n2_rps" "$n2_p50" "$n2_p99" "$(ratio_pct "$n2_rps" "$n1_rps")" "100%"
  printf '%-34s %12s %10s %10s %8s %8s\n' "--workers 2, $conns conns" "$t_rps" "$t_p50" "$t_p99" "$(ratio_pct "$t_rps" "$o_rps")" "$(ratio_pct "$t_rps" "$n2_rps")"
done
