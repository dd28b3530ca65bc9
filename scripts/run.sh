#!/usr/bin/env bash
# One command from a fresh machine to a running gateway: installs what is
# needed, builds, installs cvg under build/stage, builds the admin web UI when
# it has not been built yet, and serves it. Arguments go to `cvg serve`
# (default: --mock, the offline echo upstream).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DCVG_BUILD_TESTS=OFF
# The web UI is optional: without a build (no network for npm, say) the
# gateway still serves the admin pages at /admin. A build made here is found
# when the build is configured again, and installed with the rest.
if [[ "$(build/cvg ui status)" == *'"build": null'* ]]; then
  if build/cvg ui build --dir webui; then
    scripts/build.sh -DCVG_BUILD_TESTS=OFF
  else
    echo "⚠ web UI not built; the admin pages at /admin still work"
  fi
fi
cmake --install build --prefix build/stage >/dev/null
if (($# == 0)); then set -- --mock; fi
exec build/stage/bin/cvg serve "$@"
