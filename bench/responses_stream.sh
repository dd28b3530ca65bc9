#!/usr/bin/env bash
# 64 concurrent streamed Responses turns on the mock upstream: time to
# "response.created" p50/p99, whole-turn p50/p99 and resident memory per open
# stream. The mock answers at once; the gateway's smoothing (30 ms between
# pieces of 24 characters) keeps each stream open for a few seconds, which is
# what the memory figure needs. CVG_BIN (or BUILD) picks another build.
source "$(dirname "$0")/lib.sh"

CONCURRENCY=${CONCURRENCY:-64}
ROUNDS=${ROUNDS:-3}
need_cvg
start_cvg CVG -- --mock
node bench/responses_stream.mjs "http://127.0.0.1:$CVG_PORT/v1" "$CVG_PID" "$CONCURRENCY" "$ROUNDS"
