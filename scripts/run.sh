#!/usr/bin/env bash
# One command from a fresh machine to a running gateway: installs what is
# needed, builds, installs cvg under build/stage and serves it. Arguments go
# to `cvg serve` (default: --mock, the offline echo upstream).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DCVG_BUILD_TESTS=OFF
cmake --install build --prefix build/stage >/dev/null
if (($# == 0)); then set -- --mock; fi
exec build/stage/bin/cvg serve "$@"
