#!/usr/bin/env bash
# The release commands' own checks and files: scripts/make_installer.sh
# refuses an onnxruntime.dll whose digest is not the committed one and a
# version that is not three numbers, before anything is built;
# scripts/make_release.sh writes the installer, its checksum file in the form
# the updater reads and the manifest with the download base.
#
# Usage: release_scripts_test.sh  (needs makensis and the fetched packages)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A stand-in program: makensis packs any file.
printf 'MZ stand-in' >"$work/corvel.exe"

# 1. A runtime library that is not the expected one.
fake_cache="$work/cache/npm/com.github.asus4.onnxruntime-0.4.8"
mkdir -p "$fake_cache/Plugins/Windows/x64"
printf 'not the runtime' >"$fake_cache/Plugins/Windows/x64/onnxruntime.dll"
out=$(CORVEL_CACHE="$work/cache" "$root/scripts/make_installer.sh" --exe "$work/corvel.exe" --version 1.2.3 \
  --out "$work/refused" 2>&1) && fail "a runtime library with another digest was accepted"
[[ "$out" == *"onnxruntime.dll has SHA-256 "*", not the expected "* ]] || fail "no digest message: $out"
[ -z "$(ls -A "$work/refused" 2>/dev/null)" ] || fail "files were written for a refused build: $(ls -A "$work/refused")"

# 2. Versions that are not three dotted numbers.
for version in 1.2 v1.2.3 1.2.3-rc1 "1.2.3 "; do
  "$root/scripts/make_installer.sh" --exe "$work/corvel.exe" --version "$version" --out "$work/refused" \
    >/dev/null 2>&1 && fail "version '$version' was accepted"
done

# 3. A release: installer, checksum file and manifest (the base's trailing
# slashes dropped).
CORVEL_INSTALLER_FAST=1 "$root/scripts/make_release.sh" --download-base "https://example.invalid/corvel/v1.2.3//" \
  --exe "$work/corvel.exe" --version 1.2.3 --out "$work/release" >"$work/listed" || fail "make_release failed"
name="Lumora-Corvel-1.2.3-Setup-windows-amd64.exe"
[ -s "$work/release/$name" ] || fail "no installer $name"
sum=$(sha256sum "$work/release/$name" | cut -d' ' -f1)
[ "$(cat "$work/release/$name.sha256")" = "$sum  $name" ] || fail "checksum file: $(cat "$work/release/$name.sha256")"
want='{"corvel":{"latest":"1.2.3","download_base":"https://example.invalid/corvel/v1.2.3"}}'
[ "$(cat "$work/release/models.json")" = "$want" ] || fail "manifest: $(cat "$work/release/models.json")"
[ "$(wc -l <"$work/listed")" = 3 ] || fail "the three files were not listed: $(cat "$work/listed")"
"$root/scripts/make_release.sh" --download-base "ftp://example.invalid/" --exe "$work/corvel.exe" --version 1.2.3 \
  --out "$work/release" >/dev/null 2>&1 && fail "an ftp download base was accepted"

[ "$failures" = 0 ] && echo "PASS: release scripts"
exit "$failures"
