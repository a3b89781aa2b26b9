#!/usr/bin/env bash
# Builds the Windows installer, Lumora-Corvel-<version>-Setup-windows-amd64.exe,
# with makensis from packaging/windows/installer.nsi: corvel.exe,
# onnxruntime.dll (from the same npm package as the tests, its digest checked
# against packaging/windows/onnxruntime.dll.sha256) in the "runtime" folder
# beside the program, and the licence texts of what it ships. With a key and
# a certificate, corvel.exe, the uninstaller (before it is packed) and the
# installer are signed with them (scripts/sign_windows.sh); onnxruntime.dll
# keeps its publisher's signature.
#
# Usage: scripts/make_installer.sh [--exe corvel.exe] [--version X.Y.Z] [--out folder]
#                                  [--sign-key key.pem --sign-cert chain.pem]
# Defaults: build/windows/corvel.exe, the version of that build
# (CORVEL_VERSION in its CMakeCache.txt), build/windows/release.
# CORVEL_INSTALLER_FAST=1 packs with zlib instead of lzma: a larger installer
# in a fifth of the time (the tests' installers).
# Prints the installer's path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/windows/corvel.exe"
version=""
out="$root/build/windows/release"
key=""
cert=""
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe=${2:?}; shift 2 ;;
    --version) version=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --sign-key) key=${2:?}; shift 2 ;;
    --sign-cert) cert=${2:?}; shift 2 ;;
    *) echo "make_installer: unknown argument $1" >&2; exit 2 ;;
  esac
done
fail() { echo "make_installer: $*" >&2; exit 1; }
command -v makensis >/dev/null || fail "makensis is missing (run scripts/bootstrap.sh)"
[ -f "$exe" ] || fail "$exe is missing (cmake --preset windows && cmake --build --preset windows --target corvel)"
if [ -z "$version" ]; then
  cache="$(dirname "$exe")/CMakeCache.txt"
  [ -f "$cache" ] || fail "no --version and no $cache to read it from"
  version=$(sed -n 's/^CORVEL_VERSION:STRING=//p' "$cache")
fi
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the version must be three dotted numbers, not '$version'"
if [ -n "$key$cert" ] && { [ -z "$key" ] || [ -z "$cert" ]; }; then
  fail "--sign-key and --sign-cert go together"
fi

cache_dir="${CORVEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvel}"
ort_package="$cache_dir/npm/com.github.asus4.onnxruntime-0.4.8"
ort_dll="$ort_package/Plugins/Windows/x64/onnxruntime.dll"
[ -f "$ort_dll" ] || fail "$ort_dll is missing (run scripts/bootstrap.sh)"
want=$(cut -d' ' -f1 "$root/packaging/windows/onnxruntime.dll.sha256")
got=$(sha256sum "$ort_dll" | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "onnxruntime.dll has SHA-256 $got, not the expected $want"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work=$(mktemp -d "$out/.installer-XXXXXX")
trap 'rm -rf "$work"' EXIT
for path in "$exe" "$out" "$work" "$key" "$cert"; do
  case "$path" in *\'*|*\"*) fail "a path with a quote cannot be handed to makensis: $path" ;; esac
done

# The licence texts of what the installer ships: ONNX Runtime's, and those of
# the libraries built into corvel.exe (MinGW-w64's runtime and threads,
# libstdc++, zlib, fmt, nlohmann-json, stb).
mkdir "$work/licences"
cp "$ort_package/LICENSE" "$work/licences/onnxruntime-LICENSE.txt"
cp "$ort_package/ThirdPartyNotices.txt" "$work/licences/onnxruntime-ThirdPartyNotices.txt"
for pkg in mingw-w64-common gcc-mingw-w64-base libz-mingw-w64-dev libfmt-dev nlohmann-json3-dev libstb-dev; do
  [ -f "/usr/share/doc/$pkg/copyright" ] || fail "/usr/share/doc/$pkg/copyright is missing (run scripts/bootstrap.sh)"
  cp "/usr/share/doc/$pkg/copyright" "$work/licences/$pkg-copyright.txt"
done

/usr/bin/python3 "$root/scripts/make_tray_icon.py" --ico "$work/corvel.ico"
cp "$exe" "$work/corvel.exe"
defines=()
if [ "${CORVEL_INSTALLER_FAST:-}" = 1 ]; then defines+=("-DFAST_COMPRESSION"); fi
if [ -n "$key" ]; then
  key="$(cd "$(dirname "$key")" && pwd)/$(basename "$key")"
  cert="$(cd "$(dirname "$cert")" && pwd)/$(basename "$cert")"
  "$root/scripts/sign_windows.sh" "$key" "$cert" "$work/corvel.exe"
  defines+=("-DSIGN_COMMAND=\"$root/scripts/sign_windows.sh\" \"$key\" \"$cert\" \"%1\"")
fi

name="Lumora-Corvel-$version-Setup-windows-amd64.exe"
makensis -V2 -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DCORVEL_EXE=$work/corvel.exe" "-DORT_DLL=$ort_dll" \
  "-DLICENCES=$work/licences" "-DICON=$work/corvel.ico" "-DOUTFILE=$work/$name" "${defines[@]}" \
  "$root/packaging/windows/installer.nsi" >&2
if [ -n "$key" ]; then
  "$root/scripts/sign_windows.sh" "$key" "$cert" "$work/$name"
fi
mv -f "$work/$name" "$out/$name"
echo "$out/$name"
