#!/usr/bin/env bash
# Chat round trip through `cvg serve` to the stand-in Corvantis platform
# (tests/peers/fake_platform.mjs): CONNECTIONS concurrent clients (16) post
# blocking chat completions for DURATION with wrk. Prints requests per second,
# p50/p99 latency, failures, and how many TCP connections cvg opened to the
# platform (counted by the platform).
#
#   bench/mcp_roundtrip.sh                 # uses build/cvg, builds it when missing
#   BUILD=build-rel DURATION=30s bench/mcp_roundtrip.sh
source "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-15s}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
MODEL=${MODEL:-agent_fast}

need_apt wrk
need_cvg
start_fake_platform
platform_port=$PLATFORM_PORT
stats_calls=0
platform_connections() {
  stats_calls=$((stats_calls + 1))
  curl -s "http://127.0.0.1:$platform_port/stats" | sed -E 's/.*"connections":([0-9]+).*/\1/'
}
start_cvg_mcp CVG "$platform_port"
gateway_port=$CVG_PORT

body="{\"model\":\"$MODEL\",\"messages\":[{\"role\":\"user\",\"content\":\"ping\"}]}"
warm=$(curl -s -w '%{http_code}' -o "$WORK/warm.json" -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$gateway_port/v1/chat/completions")
[[ "$warm" == 200 ]] || { echo "warm-up failed ($warm):"; cat "$WORK/warm.json" "$CVG_DIR/cvg.log"; exit 1; }

cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("requests:        %d in %.1f s\n", summary.requests, seconds))
  io.write(string.format("requests/s:      %.1f\n", summary.requests / seconds))
  io.write(string.format("latency p50:     %.2f ms\n", latency:percentile(50) / 1000))
  io.write(string.format("latency p99:     %.2f ms\n", latency:percentile(99) / 1000))
  io.write(string.format("non-2xx/errors:  %d / %d\n", summary.errors.status,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA

cvg_cpu0=$(cpu_seconds "$CVG_PID")
platform_cpu0=$(cpu_seconds "$PLATFORM_PID")

echo "chat round trip: $CONNECTIONS clients, $THREADS wrk threads, $DURATION, model $MODEL"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 30s -s "$WORK/post.lua" \
  "http://127.0.0.1:$gateway_port/v1/chat/completions" | sed -n '/^requests:/,$p'
total=$(platform_connections)
echo "platform connections opened by cvg: $((total - stats_calls))"
echo "CPU seconds during the run: cvg $(awk "BEGIN {print $(cpu_seconds "$CVG_PID") - $cvg_cpu0}")," \
  "platform $(awk "BEGIN {print $(cpu_seconds "$PLATFORM_PID") - $platform_cpu0}")"
