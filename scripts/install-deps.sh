#!/usr/bin/env bash
# Installs the Debian packages the gateway needs to build, package and run (among them
# the tray icon's libraries, which stay optional: a build without them leaves
# out the icon module of `cvg tray`, and Node.js with npm, which builds the
# optional admin web UI); with
# --test also what the test suite needs (Node.js for the real client and
# platform peers, Chromium for page tests, a virtual X screen with a tray host
# for the tray tests, Python's Prometheus client, whose parser reads
# /metrics, systemd-analyze for the package test, the PostgreSQL server,
# of which tests start throwaway clusters, and nginx, which tests run in
# front of two gateways). Idempotent: apt-get
# update runs once, and only when something is missing.
set -euo pipefail

want=(build-essential cmake pkg-config ca-certificates git
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libssl-dev libsqlite3-dev libpcre2-dev libutf8proc-dev libcli11-dev
      libayatana-appindicator3-dev libcairo2-dev
      libpq-dev dpkg-dev file)
if [[ "${1:-}" == "--test" ]]; then
  want+=(googletest libgtest-dev curl chromium
         xvfb trayer x11-apps x11-utils xdotool systemd binutils
         python3 python3-prometheus-client postgresql nginx)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
updated=0
# The tests start their own throwaway PostgreSQL clusters and nginx servers;
# the system services these packages would start on install (port 80, port
# 5432) are not needed, and a busy port 80 would fail the install. So, where
# no policy says otherwise, service starts are refused while apt-get runs.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
drop_policy() { if ((own_policy)); then $SUDO rm -f "$policy"; fi; }
trap drop_policy EXIT
apt_install() {
  if [[ $updated -eq 0 ]]; then $SUDO apt-get update -qq; updated=1; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt_install "${missing[@]}"
fi

# Node.js 18 or newer for the web UI build and the test peers; Debian 12's own
# package is 18. A newer Node.js already on the machine is kept.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "installing: nodejs npm"
  apt_install nodejs npm
fi
