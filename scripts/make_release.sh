#!/usr/bin/env bash
# Builds the release files of one version in one folder: the installer
# (scripts/make_installer.sh, signed when a key and certificate are given),
# its checksum file "<installer>.sha256" (64 hexadecimal digits, two blanks,
# the file name) and the update manifest "models.json", which names the
# version as the latest and the address under which the other two files will
# be published.
#
# Usage: scripts/make_release.sh --download-base URL [make_installer.sh arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base=""
out="$root/build/windows/release"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --download-base) base=${2:?}; shift 2 ;;
    --out) out=${2:?}; args+=("$1" "$2"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
fail() { echo "make_release: $*" >&2; exit 1; }
[ -n "$base" ] || fail "--download-base is required (where the installer and its checksum will lie)"
[[ "$base" =~ ^https?://[^[:space:]\"\\]+$ ]] || fail "the download base must be an http(s) address: $base"
base="${base%%/}"
while [ "${base%/}" != "$base" ]; do base="${base%/}"; done

installer=$("$root/scripts/make_installer.sh" "${args[@]}")
name=$(basename "$installer")
version=$(sed -E 's/^Lumora-Corvel-(.*)-Setup-windows-amd64\.exe$/\1/' <<<"$name")
dir=$(dirname "$installer")
(cd "$dir" && sha256sum "$name" | sed -E 's/^([0-9a-f]{64}) [ *]/\1  /' >"$name.sha256.tmp" && mv -f "$name.sha256.tmp" "$name.sha256")
printf '{"corvel":{"latest":"%s","download_base":"%s"}}\n' "$version" "$base" >"$dir/models.json.tmp"
mv -f "$dir/models.json.tmp" "$dir/models.json"
echo "$installer"
echo "$installer.sha256"
echo "$dir/models.json"
