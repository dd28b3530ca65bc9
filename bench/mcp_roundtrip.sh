#!/usr/bin/env bash
# Chat round trip through `cvg serve` to the stand-in Corvantis platform
# (tests/peers/fake_platform.mjs): CONNECTIONS concurrent clients (16) post
# blocking chat completions for DURATION with wrk. Prints requests per second,
# p50/p99 latency, failures, and how many TCP connections cvg opened to the
# platform (counted by the platform).
#
#   bench/mcp_roundtrip.sh                 # uses build/cvg, builds it when missing
#   BUILD=build-rel DURATION=30s bench/mcp_roundtrip.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
DURATION=${DURATION:-15s}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
MODEL=${MODEL:-agent_fast}

if ! command -v wrk >/dev/null 2>&1; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "installing: wrk"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends wrk
fi
if [[ ! -x "$BUILD/cvg" ]]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVG_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target cvg -j"$(nproc)"
fi
if [[ ! -d tests/peers/node_modules/@modelcontextprotocol/sdk ]]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The platform, on a free loopback port.
(cd tests/peers && exec node fake_platform.mjs --port 0 --access-token bench-access --refresh-token bench-refresh) \
  >"$work/platform.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q LISTENING "$work/platform.out" && break; sleep 0.1; done
platform_port=$(awk '/LISTENING/ {print $2}' "$work/platform.out")
[[ -n "$platform_port" ]] || { cat "$work/platform.out"; exit 1; }
stats_calls=0
platform_connections() {
  stats_calls=$((stats_calls + 1))
  curl -s "http://127.0.0.1:$platform_port/stats" | sed -E 's/.*"connections":([0-9]+).*/\1/'
}

# The gateway.
expires=$(( $(date +%s) + 86400 ))
cat >"$work/tokens.json" <<JSON
{"access_token": "bench-access", "refresh_token": "bench-refresh", "expires_at": $expires,
 "token_endpoint": "http://127.0.0.1:$platform_port/api/oauth/token"}
JSON
chmod 600 "$work/tokens.json"
gateway_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
HOME="$work" GATEWAY_STATE_PATH="$work/state.db" GATEWAY_UPSTREAM=mcp \
  CORVANTIS_MCP_URL="http://127.0.0.1:$platform_port/api/mcp" CORVANTIS_TOKEN_FILE="$work/tokens.json" \
  NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  "$ROOT/$BUILD/cvg" serve --port "$gateway_port" >"$work/cvg.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$gateway_port/healthz" && break; sleep 0.1; done

body="{\"model\":\"$MODEL\",\"messages\":[{\"role\":\"user\",\"content\":\"ping\"}]}"
warm=$(curl -s -w '%{http_code}' -o "$work/warm.json" -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$gateway_port/v1/chat/completions")
[[ "$warm" == 200 ]] || { echo "warm-up failed ($warm):"; cat "$work/warm.json" "$work/cvg.out"; exit 1; }

cat >"$work/post.lua" <<LUA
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

# CPU seconds a process has used so far (user + system).
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}
platform_pid=${pids[0]}
cvg_pid=${pids[1]}
cvg_cpu0=$(cpu_seconds "$cvg_pid")
platform_cpu0=$(cpu_seconds "$platform_pid")

echo "chat round trip: $CONNECTIONS clients, $THREADS wrk threads, $DURATION, model $MODEL"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 30s -s "$work/post.lua" \
  "http://127.0.0.1:$gateway_port/v1/chat/completions" | sed -n '/^requests:/,$p'
total=$(platform_connections)
echo "platform connections opened by cvg: $((total - stats_calls))"
echo "CPU seconds during the run: cvg $(awk "BEGIN {print $(cpu_seconds "$cvg_pid") - $cvg_cpu0}")," \
  "platform $(awk "BEGIN {print $(cpu_seconds "$platform_pid") - $platform_cpu0}")"
