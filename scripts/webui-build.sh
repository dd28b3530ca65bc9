#!/usr/bin/env bash
# Type-checks (tsc --noEmit) and builds the admin web UI of a checkout into a
# folder of the build tree, leaving the checkout untouched:
#
#   scripts/webui-build.sh SOURCE_DIR OUT_DIR
#
# The sources (webui/ and the admin_ui/assets it imports) are mirrored into
# OUT_DIR/work, npm installs there from the lock file (again only when the
# lock file changed), and the build lands in OUT_DIR/dist. Nothing is done
# when no source is newer than the last successful build. A type error or a
# failed build exits non-zero with the compiler's messages. Needs Node.js 18
# or later and npm; without npm on PATH it exits 77 (a skipped test). Runs
# one at a time per OUT_DIR, so parallel tests may all call it.
set -euo pipefail
src=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
work=$out/work
stamp=$out/.built
if ! command -v npm >/dev/null; then
  echo "admin web UI: npm is not on PATH (scripts/install-deps.sh --test installs Node.js)" >&2
  exit 77
fi
exec 9>"$out/.lock"
flock 9

sources=("$src/webui/package.json" "$src/webui/package-lock.json" "$src/webui/tsconfig.json"
         "$src/webui/vite.config.ts" "$src/webui/index.html" "$src/webui/src" "$src/admin_ui/assets")
if [[ -f $stamp && -f $out/dist/index.html ]] &&
   [[ -z $(find "${sources[@]}" -newer "$stamp" -print -quit) ]]; then
  echo "admin web UI: up to date in $out/dist"
  exit 0
fi

# Sources changed after this moment count as newer than the build.
touch "$out/.building"
mkdir -p "$work/webui" "$work/admin_ui"
rm -rf "$work/webui/src" "$work/admin_ui/assets"
cp -R "$src/webui/src" "$work/webui/src"
cp -R "$src/admin_ui/assets" "$work/admin_ui/assets"
cp "$src/webui/package.json" "$src/webui/tsconfig.json" "$src/webui/vite.config.ts" "$src/webui/index.html" \
   "$work/webui/"
cd "$work/webui"
if [[ ! -d node_modules ]] || ! cmp -s "$src/webui/package-lock.json" package-lock.json; then
  cp "$src/webui/package-lock.json" package-lock.json
  npm ci --no-audit --no-fund --loglevel=error
fi
rm -f "$stamp"
npx --no-install tsc --noEmit
npx --no-install vite build --logLevel warn --outDir "$out/dist" --emptyOutDir
mv "$out/.building" "$stamp"
echo "admin web UI: type-checked and built into $out/dist"
