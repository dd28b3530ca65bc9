#!/usr/bin/env bash
# 64 concurrent streamed Responses turns on the mock upstream: time to
# "response.created" p50/p99, whole-turn p50/p99 and resident memory per open
# stream. The mock answers at once; the gateway's smoothing (30 ms between
# pieces of 24 characters) keeps each stream open for a few seconds, which is
# what the memory figure needs. CVG_BIN picks another build of the gateway.
set -euo pipefail
cd "$(dirname "$0")/.."

CONCURRENCY=${CONCURRENCY:-64}
ROUNDS=${ROUNDS:-3}
CVG_BIN=${CVG_BIN:-build-release/cvg}
if [[ "$CVG_BIN" == build-release/cvg && ! -x build-release/cvg ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCVG_BUILD_TESTS=OFF >/dev/null
  cmake --build build-release --target cvg -j2 >/dev/null
fi

work=$(mktemp -d)
cleanup() {
  [[ -n "${cvg_pid:-}" ]] && kill "$cvg_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME="$work" GATEWAY_STATE_PATH="$work/state.db" "$CVG_BIN" serve --mock --port "$PORT" >"$work/cvg.log" 2>&1 &
cvg_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
node bench/responses_stream.mjs "http://127.0.0.1:$PORT/v1" "$cvg_pid" "$CONCURRENCY" "$ROUNDS"
