#!/usr/bin/env bash
# Makes the installers of the installer's whole-program test, signed with
# throw-away keys that live only in the build folder:
#   root.der, root.pem  the test root (the test trusts it in its Wine prefix)
#   a/                  version A's installer, signed by the publisher "Lumora"
#   b/                  version B's release: installer (signed by "Lumora"),
#                       its .sha256 and a manifest
#   foreign/            version C's release, its installer signed by another
#                       publisher under the same trusted root
#
# Usage: installer_fixture.sh <corvel.exe> <A> <corvel.exe of B> <B> <C> <output folder>
set -euo pipefail
usage="usage: installer_fixture.sh <corvel.exe> <A> <corvel.exe of B> <B> <C> <output folder>"
exe_a=${1:?$usage}; ver_a=${2:?$usage}; exe_b=${3:?$usage}; ver_b=${4:?$usage}; ver_c=${5:?$usage}; out=${6:?$usage}
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$out"
rm -rf "$out/a" "$out/b" "$out/foreign"
keys=$(mktemp -d "$out/.keys-XXXXXX")
trap 'rm -rf "$keys"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=Lumora Test Root" \
  -keyout "$keys/root.key" -out "$keys/root.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
publisher() {  # <name> <subject>
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "$2" -keyout "$keys/$1.key" -out "$keys/$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$keys/$1.ext"
  openssl x509 -req -sha256 -days 3650 -in "$keys/$1.csr" -CA "$keys/root.pem" -CAkey "$keys/root.key" \
    -CAcreateserial -extfile "$keys/$1.ext" -out "$keys/$1.pem" 2>/dev/null
  cat "$keys/$1.pem" "$keys/root.pem" >"$keys/$1-chain.pem"
}
publisher lumora "/CN=Lumora/O=Lumora"
publisher other "/CN=Other Publisher/O=Other Publisher"
openssl x509 -in "$keys/root.pem" -outform der -out "$out/root.der"
cp "$keys/root.pem" "$out/root.pem"

base="http://127.0.0.1/placeholder"
# Packed fast: the test looks at what they do, not at their size.
export CORVEL_INSTALLER_FAST=1
"$root/scripts/make_installer.sh" --exe "$exe_a" --version "$ver_a" --out "$out/a" \
  --sign-key "$keys/lumora.key" --sign-cert "$keys/lumora-chain.pem" >/dev/null
"$root/scripts/make_release.sh" --download-base "$base" --exe "$exe_b" --version "$ver_b" --out "$out/b" \
  --sign-key "$keys/lumora.key" --sign-cert "$keys/lumora-chain.pem" >/dev/null
"$root/scripts/make_release.sh" --download-base "$base" --exe "$exe_b" --version "$ver_c" --out "$out/foreign" \
  --sign-key "$keys/other.key" --sign-cert "$keys/other-chain.pem" >/dev/null
