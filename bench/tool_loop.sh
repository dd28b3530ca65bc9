#!/usr/bin/env bash
# A tool loop of TURNS (50) follow-ups through `cvg serve` to the stand-in
# platform (agent_fast answers at once, so the turn time is what the gateway
# and its MCP round trips add): per-turn p50/p99, MCP requests per turn, and
# state database pages written per turn (WAL frames).
#
#   bench/tool_loop.sh                      # uses build/cvg
#   BUILD=build-rel TURNS=100 bench/tool_loop.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
TURNS=${TURNS:-50}
POLL=${POLL:-0.05}

if [[ ! -x "$BUILD/cvg" ]]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVG_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target cvg -j2
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd tests/peers && exec node fake_platform.mjs --port 0 --access-token bench-access --refresh-token bench-refresh) \
  >"$work/platform.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q LISTENING "$work/platform.out" && break; sleep 0.1; done
platform_port=$(awk '/LISTENING/ {print $2}' "$work/platform.out")
[[ -n "$platform_port" ]] || { cat "$work/platform.out"; exit 1; }

expires=$(( $(date +%s) + 86400 ))
cat >"$work/tokens.json" <<JSON
{"access_token": "bench-access", "refresh_token": "bench-refresh", "expires_at": $expires,
 "token_endpoint": "http://127.0.0.1:$platform_port/api/oauth/token"}
JSON
chmod 600 "$work/tokens.json"
gateway_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
HOME="$work" GATEWAY_STATE_PATH="$work/state.db" GATEWAY_UPSTREAM=mcp GATEWAY_POLL_INTERVAL="$POLL" \
  CORVANTIS_MCP_URL="http://127.0.0.1:$platform_port/api/mcp" CORVANTIS_TOKEN_FILE="$work/tokens.json" \
  NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  "$ROOT/$BUILD/cvg" serve --port "$gateway_port" >"$work/cvg.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$gateway_port/healthz" && break; sleep 0.1; done

echo "tool loop: $TURNS turns on agent_fast, poll interval $POLL s"
node bench/tool_loop.mjs "http://127.0.0.1:$gateway_port/v1" "http://127.0.0.1:$platform_port/stats" "$work/state.db" "$TURNS"
