#!/usr/bin/env bash
# The same Responses tool loop as bench/tool_loop.sh, side by side on the two
# state engines: the SQLite file and a throwaway PostgreSQL cluster (on a Unix
# socket, durable commits as configured by default). Per engine: turn p50/p99
# and the store's statements per turn — on PostgreSQL each is a round trip.
#
#   bench/store_engines.sh
#   TURNS=200 bench/store_engines.sh
source "$(dirname "$0")/lib.sh"
TURNS=${TURNS:-100}
POLL=${POLL:-0.05}

need_cvg
start_fake_platform
start_pg_cluster
start_cvg_mcp SQLITE "$PLATFORM_PORT" GATEWAY_POLL_INTERVAL="$POLL"
start_cvg_mcp PG "$PLATFORM_PORT" GATEWAY_POLL_INTERVAL="$POLL" GATEWAY_DATABASE_URL="$PG_URL"

stats="http://127.0.0.1:$PLATFORM_PORT/stats"
echo "tool loop: $TURNS turns on agent_fast, poll interval $POLL s"
echo "== SQLite file"
node bench/tool_loop.mjs "http://127.0.0.1:$SQLITE_PORT/v1" "$stats" "$SQLITE_DIR/state.db" "$TURNS"
echo "== PostgreSQL (Unix socket)"
node bench/tool_loop.mjs "http://127.0.0.1:$PG_PORT/v1" "$stats" - "$TURNS"
