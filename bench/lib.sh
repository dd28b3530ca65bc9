# Shared steps of the benchmark scripts; sourced, not run.
#
#   source "$(dirname "$0")/lib.sh"
#
# After sourcing, the current directory is the project root, ROOT names it,
# WORK is a fresh scratch directory, and every process started through
# bench_spawn (or the start_* helpers) is stopped, and WORK removed, on exit.

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)

WORK=$(mktemp -d)
BENCH_PIDS=()
bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  local f
  for f in "$WORK"/nginx*.pid; do
    [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
  if [[ -n "${PG_CTL_STOP:-}" ]]; then eval "$PG_CTL_STOP" >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap bench_cleanup EXIT

# Runs a command in the background and remembers it for the cleanup; the pid is in BENCH_LAST_PID.
bench_spawn() {
  "$@" &
  BENCH_LAST_PID=$!
  BENCH_PIDS+=("$BENCH_LAST_PID")
}

# Stops one process started by bench_spawn.
bench_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Installs the Debian packages whose command is missing: need_apt CMD[:PACKAGE] ...
need_apt() {
  local spec cmd pkg missing=()
  for spec in "$@"; do
    cmd=${spec%%:*}
    pkg=${spec#*:}
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The gateway binary to measure: CVG_BIN, else BUILD/cvg (BUILD defaults to
# build), built (optimised, with debug symbols) when missing.
need_cvg() {
  BUILD=${BUILD:-build}
  CVG_BIN=${CVG_BIN:-$ROOT/$BUILD/cvg}
  if [[ ! -x "$CVG_BIN" ]]; then
    cmake -S "$ROOT" -B "$ROOT/$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVG_BUILD_TESTS=OFF >/dev/null
    cmake --build "$ROOT/$BUILD" --target cvg -j2 >/dev/null
  fi
  [[ "$CVG_BIN" = /* ]] || CVG_BIN="$ROOT/$CVG_BIN"
}

# The MCP SDK the end-to-end stand-in platform is built on.
need_peer_modules() {
  if [[ ! -d tests/peers/node_modules/@modelcontextprotocol/sdk ]]; then
    (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# The reference gateway from npm, in bench/portkey (its node_modules is not committed).
need_portkey() {
  if [[ ! -x bench/portkey/node_modules/.bin/gateway ]]; then
    (cd bench/portkey && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 10 s until URL answers (any status).
wait_http() {
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# Starts a node peer that prints "LISTENING <port>": start_listening_peer NAME DIR SCRIPT ARGS...
# Sets <NAME>_PORT and <NAME>_PID.
start_listening_peer() {
  local name=$1 dir=$2
  shift 2
  bench_spawn bash -c 'cd "$1" && shift && exec node "$@"' _ "$dir" "$@" >"$WORK/$name.out" 2>&1
  local pid=$BENCH_LAST_PID port="" _
  for _ in $(seq 100); do
    port=$(awk '/LISTENING/ {print $2; exit}' "$WORK/$name.out")
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  [[ -n "$port" ]] || { cat "$WORK/$name.out" >&2; return 1; }
  printf -v "${name}_PORT" '%s' "$port"
  printf -v "${name}_PID" '%s' "$pid"
}

# A throwaway PostgreSQL cluster under WORK (Debian's postgresql, installed
# when missing), on a Unix socket only, with a database "bench"; run as the
# postgres user when root. Sets PG_URL; stopped on exit.
start_pg_cluster() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  if [[ -z "$bin" ]]; then
    need_apt initdb:postgresql
    bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  fi
  local dir="$WORK/pg" as=""
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chmod a+rx "$WORK"
    chown postgres "$dir"
    as="runuser -u postgres --"
  fi
  $as "$bin/initdb" -D "$dir/data" -A trust -U cvg -E UTF8 --no-sync >"$WORK/pg-setup.log" 2>&1
  $as "$bin/pg_ctl" start -w -t 60 -D "$dir/data" -l "$dir/server.log" \
    -o "-k $dir -c listen_addresses='' -p 5432" >>"$WORK/pg-setup.log" 2>&1
  PG_CTL_STOP="$as $bin/pg_ctl stop -m fast -D $dir/data"
  "$bin/psql" -q "postgresql://cvg@/postgres?host=$dir&port=5432" -c "CREATE DATABASE bench"
  PG_URL="postgresql://cvg@/bench?host=$dir&port=5432"
}

# The end-to-end stand-in platform (MCP SDK): sets PLATFORM_PORT, PLATFORM_PID.
start_fake_platform() {
  need_peer_modules
  start_listening_peer PLATFORM tests/peers fake_platform.mjs --port 0 \
    --access-token bench-access --refresh-token bench-refresh "$@"
}

# The benchmark's own fast platform (bench/peers/platform.mjs), which logs its
# time per request: sets BENCHPLATFORM_PORT, BENCHPLATFORM_PID.
start_bench_platform() {
  start_listening_peer BENCHPLATFORM bench/peers platform.mjs --port 0 "$@"
}

# Writes a token bundle valid for a day, for a platform on PORT: write_tokens FILE PORT
write_tokens() {
  local expires=$(($(date +%s) + 86400))
  cat >"$1" <<JSON
{"access_token": "bench-access", "refresh_token": "bench-refresh", "expires_at": $expires,
 "token_endpoint": "http://127.0.0.1:$2/api/oauth/token"}
JSON
  chmod 600 "$1"
}

# Starts `cvg serve` on a free port with its own home and state database under
# WORK/NAME; extra environment as VAR=value words before an optional "--" and
# serve options after it: start_cvg NAME [VAR=value ...] [-- serve options]
# Sets <NAME>_PORT, <NAME>_PID and <NAME>_DIR.
start_cvg() {
  local name=$1
  shift
  local envs=() opts=()
  while (($#)); do
    if [[ "$1" == -- ]]; then
      shift
      opts=("$@")
      break
    fi
    envs+=("$1")
    shift
  done
  local dir="$WORK/$name" port
  mkdir -p "$dir"
  port=$(free_port)
  bench_spawn env HOME="$dir" GATEWAY_STATE_PATH="$dir/state.db" NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
    "${envs[@]}" "$CVG_BIN" serve --port "$port" "${opts[@]}" >"$dir/cvg.log" 2>&1
  printf -v "${name}_PORT" '%s' "$port"
  printf -v "${name}_PID" '%s' "$BENCH_LAST_PID"
  printf -v "${name}_DIR" '%s' "$dir"
  wait_http "http://127.0.0.1:$port/healthz" || { cat "$dir/cvg.log" >&2; return 1; }
}

# `cvg serve` on the MCP upstream of a platform on PORT: start_cvg_mcp NAME PORT [VAR=value ...]
start_cvg_mcp() {
  local name=$1 platform_port=$2
  shift 2
  mkdir -p "$WORK/$name"
  write_tokens "$WORK/$name/tokens.json" "$platform_port"
  start_cvg "$name" GATEWAY_UPSTREAM=mcp CORVANTIS_MCP_URL="http://127.0.0.1:$platform_port/api/mcp" \
    CORVANTIS_TOKEN_FILE="$WORK/$name/tokens.json" "$@"
}

# nginx with WORKERS worker processes (1 by default: the single event loop the
# gateway has) serving FILE as /healthz: start_nginx FILE [WORKERS]. Sets
# NGINX_PORT; each call starts another nginx, with its own configuration.
start_nginx() {
  local workers=${2:-1}
  NGINX_PORT=$(free_port)
  local conf="$WORK/nginx-$NGINX_PORT.conf"
  mkdir -p "$WORK/www" "$WORK/nginx-tmp"
  cp "$1" "$WORK/www/healthz"
  # nginx's workers run as an unprivileged user: the served file must be readable to it.
  chmod a+rx "$WORK" "$WORK/www"
  chmod a+r "$WORK/www/healthz"
  cat >"$conf" <<CONF
worker_processes $workers;
pid $WORK/nginx-$NGINX_PORT.pid;
error_log $WORK/nginx-$NGINX_PORT-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { root $WORK/www; default_type application/json; }
  }
}
CONF
  nginx -c "$conf"
  wait_http "http://127.0.0.1:$NGINX_PORT/healthz"
}

# A wrk script posting the JSON in FILE: wrk_post_script FILE [HEADER VALUE ...] > script.lua
wrk_post_script() {
  local body
  body=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$1")
  shift
  echo 'wrk.method = "POST"'
  echo 'wrk.headers["Content-Type"] = "application/json"'
  while (($# >= 2)); do
    printf 'wrk.headers["%s"] = "%s"\n' "$1" "$2"
    shift 2
  done
  echo "wrk.body = $body"
}

# One wrk run; prints "rps p50_ms p99_ms errors": wrk_run CONNS DURATION URL [wrk options]
wrk_run() {
  local conns=$1 duration=$2 url=$3
  shift 3
  local threads=2
  ((conns < 2)) && threads=1
  wrk -t"$threads" -c"$conns" -d"$duration" --timeout 10s --latency "$@" "$url" 2>/dev/null | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v
    }
    /^Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { err += $NF }
    /Socket errors/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, err }'
}

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}

# Resident memory of a process, KiB.
rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# a / b as a percentage, no decimals.
ratio_pct() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }'
}
