#!/usr/bin/env bash
# A soak: SECONDS (default 600) of mixed traffic (bench/soak.mjs: chat,
# streams, Responses tool loops, files, auxiliary and admin endpoints) through
# `cvg serve` to the stand-in platform, with the gateway's resident memory and
# open file descriptors sampled every 5 seconds. Reports the samples' first,
# peak and last values, the growth over the second half of the run (a leak
# keeps growing after the bounded caches have filled) and every failure.
# Exit status 1 on a failure or when the gateway died.
#
#   bench/soak.sh                 # ten minutes, build/cvg
#   CVG=path/to/cvg bench/soak.sh 120
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DURATION=${1:-600}
WORKERS=${WORKERS:-4}
CVG=${CVG:-$ROOT/build/cvg}
if [[ ! -x "$CVG" ]]; then
  cmake -S . -B build -DCVG_BUILD_TESTS=OFF >/dev/null
  cmake --build build --target cvg -j2
  CVG=$ROOT/build/cvg
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd tests/peers && exec node fake_platform.mjs --port 0 --access-token soak-access --refresh-token soak-refresh) \
  >"$work/platform.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q LISTENING "$work/platform.out" && break; sleep 0.1; done
platform_port=$(awk '/LISTENING/ {print $2}' "$work/platform.out")
[[ -n "$platform_port" ]] || { cat "$work/platform.out"; exit 1; }

# A token that expires during the run, so refreshes are part of the traffic.
expires=$(( $(date +%s) + DURATION / 2 + 60 ))
cat >"$work/tokens.json" <<JSON
{"access_token": "soak-access", "refresh_token": "soak-refresh", "expires_at": $expires,
 "token_endpoint": "http://127.0.0.1:$platform_port/api/oauth/token"}
JSON
chmod 600 "$work/tokens.json"
gateway_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
HOME="$work" GATEWAY_STATE_PATH="$work/state.db" GATEWAY_UPSTREAM=mcp GATEWAY_POLL_INTERVAL=0.05 \
  CORVANTIS_MCP_URL="http://127.0.0.1:$platform_port/api/mcp" CORVANTIS_TOKEN_FILE="$work/tokens.json" \
  NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  "$CVG" serve --port "$gateway_port" >"$work/cvg.out" 2>&1 &
gw=$!
pids+=($gw)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$gateway_port/healthz" && break; sleep 0.1; done

sample() {
  local rss fds
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$gw/status 2>/dev/null || echo 0)
  fds=$(ls /proc/$gw/fd 2>/dev/null | wc -l)
  echo "$(date +%s) $rss $fds" >>"$work/samples"
}
(while kill -0 $gw 2>/dev/null; do sample; sleep 5; done) &
pids+=($!)

echo "soak: ${DURATION}s, $WORKERS workers, gateway pid $gw"
node bench/soak.mjs "http://127.0.0.1:$gateway_port" "$DURATION" "$WORKERS" >"$work/result.json" || true
sample
alive=1; kill -0 $gw 2>/dev/null || alive=0

python3 - "$work/samples" "$work/result.json" "$alive" <<'PY'
import json, sys
rows = [tuple(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
res = json.load(open(sys.argv[2])) if open(sys.argv[2]).read().strip() else {"failures": -1}
alive = sys.argv[3] == "1"
half = rows[len(rows) // 2]
first, last = rows[0], rows[-1]
print(f"samples: {len(rows)} over {last[0] - first[0]} s")
print(f"RSS  KiB: first {first[1]}  peak {max(r[1] for r in rows)}  last {last[1]}  "
      f"second-half growth {last[1] - half[1]}")
print(f"FDs     : first {first[2]}  peak {max(r[2] for r in rows)}  last {last[2]}  "
      f"second-half growth {last[2] - half[2]}")
print("requests:", json.dumps(res.get("requests", {})))
print("statuses:", json.dumps(res.get("status", {})))
print("failures:", res.get("failures"), *res.get("samples", []), sep="\n  ")
print("gateway :", "alive" if alive else "DIED")
sys.exit(0 if alive and res.get("failures") == 0 else 1)
PY
