#!/usr/bin/env bash
# The Debian package of this build tree: scripts/package.sh writes it, its
# control data and contents are as expected, its dependencies are exactly the
# packages of the libraries the program links, and the program runs from a
# throwaway root it is unpacked into; the systemd unit passes
# `systemd-analyze verify`.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
if ! command -v dpkg-deb >/dev/null; then
  echo "SKIPPED: dpkg-deb is not installed (not a Debian system)"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

out="$build/package-test"
rm -rf "$out"
deb=$(PACKAGE_NO_BUILD=1 "$src/scripts/package.sh" "$build" "$out" | tail -n 1)
version=$("$build/cvg" --version | awk '{print $2}')
arch=$(dpkg --print-architecture)
[[ "$(basename "$deb")" == "cvg_${version}_${arch}.deb" ]] || fail "package name $deb"

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == cvg ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
grep -q "Description:" <<<"$info" || fail "no Description in $info"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
expect=(./usr/bin/cvg ./usr/share/cvg/admin_ui/layout.html ./usr/lib/systemd/user/cvg.service
        ./usr/share/man/man1/cvg.1.gz)
if [[ -f "$build/cvg-tray.so" ]]; then
  tray=$(grep -E '^\./usr/lib/.*cvg/cvg-tray\.so$' <<<"$contents") || fail "no tray module in the package"
fi
for path in "${expect[@]}"; do
  grep -qx -- "$path" <<<"$contents" || fail "$path is not in the package"
done
grep -q '^\./usr/src\|^\./usr/include\|/test_' <<<"$contents" && fail "test or source files in the package"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
[[ "$("$root/usr/bin/cvg" --version)" == "cvg $version" ]] || fail "cvg --version from the unpacked root"
if [[ -n "${tray:-}" ]]; then
  # The unpacked program finds its module relative to itself.
  HOME="$root" GATEWAY_STATE_PATH=:memory: "$root/usr/bin/cvg" doctor --json >"$root/doctor.json" || true
  found=$(python3 -c 'import json, sys
print(next(c["detail"] for c in json.load(open(sys.argv[1]))["checks"] if c["name"] == "tray").removesuffix(" loads"))' "$root/doctor.json")
  [[ "$(realpath -m "$found")" == "$root${tray#.}" ]] || fail "the unpacked cvg does not load its own tray module: $found"
fi

# Depends: one package for each library the program links, and nothing else.
depends=$(field Depends | tr ',' '\n' | awk '{print $1}' | sed '/^$/d' | sort -u)
needed=$(objdump -p "$root/usr/bin/cvg" | awk '$1 == "NEEDED" {print $2}')
owners=$(for lib in $needed; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
  [[ -n "$path" ]] || fail "$lib is not known to ldconfig"
  dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1 ||
    dpkg -S "$path" | head -n 1 | cut -d: -f1
done | sort -u)
[[ "$depends" == "$owners" ]] || fail "Depends ($(echo $depends)) are not the linked libraries' packages ($(echo $owners))"
grep -q 'gtk\|ayatana' <<<"$depends" && fail "the program's Depends name the tray libraries"

# The man page comes from the help texts: every command has its section.
man=$(gzip -dc "$root/usr/share/man/man1/cvg.1.gz")
for cmd in serve doctor backup restore "settings unset" "ui build"; do
  grep -q "^\.SS \"cvg $cmd\"" <<<"$man" || fail "the man page has no section for cvg $cmd"
done
grep -q '^\.TH CVG 1' <<<"$man" || fail "the man page has no title"

unit="$root/usr/lib/systemd/user/cvg.service"
grep -qx 'ExecStart=/usr/bin/cvg serve' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by default.target"
if command -v systemd-analyze >/dev/null; then
  # A user manager's check of the unit as installed, but naming the unpacked
  # program (it cannot look inside another root); its man page reference is
  # looked up in the unpacked root too.
  mkdir "$root/check" "$root/runtime" && chmod 700 "$root/runtime"
  sed "s|^ExecStart=/usr/bin/cvg |ExecStart=$root/usr/bin/cvg |" "$unit" >"$root/check/cvg.service"
  analysis=$(XDG_RUNTIME_DIR="$root/runtime" MANPATH="$root/usr/share/man" \
             systemd-analyze verify --user "$root/check/cvg.service" 2>&1) || fail "systemd-analyze verify: $analysis"
  [[ -z "$analysis" ]] || fail "systemd-analyze verify warns: $analysis"
else
  echo "note: systemd-analyze is not installed; the unit was not verified"
fi
echo "ok: $deb"
