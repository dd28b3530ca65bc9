#!/usr/bin/env bash
# One command from a fresh machine to a full test run: installs what the
# build and the tests need (packages, Node.js, the test peers' npm
# packages), builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
(cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
scripts/build.sh -DCVG_BUILD_TESTS=ON
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
