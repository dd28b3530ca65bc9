#!/usr/bin/env bash
# Builds the Debian package cvg_<version>_<arch>.deb with CPack: the program,
# the admin pages, the tray module (when built), the web UI build (when
# `cvg ui build` made one), the systemd user unit and the cvg(1) man page.
#
#   scripts/package.sh [BUILD_DIR [OUT_DIR]]
#
# BUILD_DIR (default build-deb) is configured for a release without tests
# when it has no CMakeCache.txt yet; an existing build tree is packaged as it
# is (the program finds its pages and module relative to itself, so the
# configured prefix does not matter). The package goes to OUT_DIR (default
# BUILD_DIR); its path is the last line printed.
#
# Depends are what dpkg-shlibdeps finds for the program; the tray module's
# libraries that the program does not need are Suggests, with Chromium for
# the session capture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-deb}")
out=$(realpath -m "${2:-$build}")

for tool in cmake cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DCVG_BUILD_TESTS=OFF >/dev/null
fi
targets=(cvg cvg_man)
if grep -q '^CVG_TRAY_LIBS_FOUND:INTERNAL=1' "$build/CMakeCache.txt"; then targets+=(cvg_tray_module); fi
# PACKAGE_NO_BUILD=1 packages the tree as it is built (the package test does
# so: a build under running tests would replace binaries they are running).
if [[ "${PACKAGE_NO_BUILD:-}" != 1 ]]; then
  cmake --build "$build" -j"${JOBS:-4}" --target "${targets[@]}"
fi

# shlibs:Depends of one ELF file, one package per line ("name (>= version)").
shlibs() {
  local work
  work=$(mktemp -d)
  mkdir "$work/debian" && touch "$work/debian/control"
  (cd "$work" && dpkg-shlibdeps -O "$1" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p' | tr ',' '\n' | sed 's/^ *//;/^$/d'
  rm -rf "$work"
}

depends=$(shlibs "$build/cvg")
suggests=""
if [[ -f "$build/cvg-tray.so" ]]; then
  names=$(printf '%s\n' "$depends" | awk '{print $1}')
  suggests=$(shlibs "$build/cvg-tray.so" | while read -r pkg rest; do
    grep -qx "$pkg" <<<"$names" || printf '%s\n' "$pkg${rest:+ $rest}"
  done)
fi
join() { paste -sd, - | sed 's/,/, /g'; }
depends=$(printf '%s\n' "$depends" | join)
suggests=$(printf '%s\n' "$suggests" chromium | sed '/^$/d' | join)

mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" \
  -D CPACK_DEBIAN_PACKAGE_DEPENDS="$depends" \
  -D CPACK_DEBIAN_PACKAGE_SUGGESTS="$suggests" >/dev/null)
version=$("$build/cvg" --version | awk '{print $2}')
deb="$out/cvg_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || { echo "package.sh: cpack did not write $deb" >&2; exit 1; }
echo "$deb"
