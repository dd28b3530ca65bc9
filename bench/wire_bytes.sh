#!/usr/bin/env bash
# Bytes on the wire per Responses turn and the time per turn, on the mock
# upstream: a blocking answer and a streamed turn (all frames), each without
# tools and with the 3 function tools a coding agent declares (the mock then
# answers one call), with the median time of each turn. Run it against two builds to compare
# (CVG_BIN=old/cvg bench/wire_bytes.sh). TURNS (default 200) per figure.
source "$(dirname "$0")/lib.sh"

TURNS=${TURNS:-200}
need_cvg
start_cvg CVG GATEWAY_SMOOTH_MS=0 -- --mock
node bench/wire_bytes.mjs "http://127.0.0.1:$CVG_PORT/v1" "$TURNS"
