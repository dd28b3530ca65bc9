#!/usr/bin/env bash
# A tool loop of TURNS (50) follow-ups through `cvg serve` to the stand-in
# platform (agent_fast answers at once, so the turn time is what the gateway
# and its MCP round trips add): per-turn p50/p99, MCP requests per turn, and
# state database pages written per turn (WAL frames).
#
#   bench/tool_loop.sh                      # uses build/cvg
#   BUILD=build-rel TURNS=100 bench/tool_loop.sh
source "$(dirname "$0")/lib.sh"
TURNS=${TURNS:-50}
POLL=${POLL:-0.05}

need_cvg
start_fake_platform
start_cvg_mcp CVG "$PLATFORM_PORT" GATEWAY_POLL_INTERVAL="$POLL"

echo "tool loop: $TURNS turns on agent_fast, poll interval $POLL s"
node bench/tool_loop.mjs "http://127.0.0.1:$CVG_PORT/v1" "http://127.0.0.1:$PLATFORM_PORT/stats" "$CVG_DIR/state.db" "$TURNS"
