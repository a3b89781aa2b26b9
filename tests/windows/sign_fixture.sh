#!/usr/bin/env bash
# Makes the code-signature fixtures of the Windows tests from one unsigned
# program, with throw-away keys that live only in the build folder:
#   trusted-root.der  a test root (the test trusts it for its own run)
#   signed.exe        signed by a publisher under that root (chain included)
#   foreign.exe       signed under another root, chain included, never trusted
#   leaf-only.exe     signed under that other root, without its chain
#   other-publisher.exe  signed by another publisher under the test root
#   product.exe       signed under the test root by a publisher named as the
#                     node's own ("Lumora")
#   publisher-libs/, other-publisher-libs/  each library given, signed by
#                     the test publisher or that other publisher (a library
#                     that is signed already gets the new signature instead)
#
# Usage: sign_fixture.sh <unsigned program> <output folder> [<library>...]
set -euo pipefail
usage="usage: sign_fixture.sh <unsigned program> <output folder> [<library>...]"
in=${1:?$usage}
out=${2:?$usage}
shift 2
mkdir -p "$out"
work=$(mktemp -d "$out/.keys-XXXXXX")
trap 'rm -rf "$work"' EXIT

root() {  # <name> <common name>
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=$2" \
    -keyout "$work/$1.key" -out "$work/$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
publisher() {  # <name> <root name> <common name>
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$3" -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/$1.ext"
  openssl x509 -req -sha256 -days 3650 -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" \
    -CAcreateserial -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}
sign() {  # <key> <certificates file> <output> [<input>]
  rm -f "$3"
  osslsigncode sign -h sha256 -key "$work/$1.key" -certs "$2" -in "${4:-$in}" -out "$3" >/dev/null
}

root trusted "Corvel Test Root"
publisher publisher trusted "Corvel Test Publisher"
publisher otherpub trusted "Corvel Other Publisher"
publisher product trusted "Lumora"
root other "Corvel Other Root"
publisher stranger other "Corvel Stranger"

cat "$work/publisher.pem" "$work/trusted.pem" >"$work/publisher-chain.pem"
cat "$work/otherpub.pem" "$work/trusted.pem" >"$work/otherpub-chain.pem"
cat "$work/product.pem" "$work/trusted.pem" >"$work/product-chain.pem"
cat "$work/stranger.pem" "$work/other.pem" >"$work/stranger-chain.pem"
sign publisher "$work/publisher-chain.pem" "$out/signed.exe"
sign otherpub "$work/otherpub-chain.pem" "$out/other-publisher.exe"
sign product "$work/product-chain.pem" "$out/product.exe"
mkdir -p "$out/publisher-libs" "$out/other-publisher-libs"
for lib in "$@"; do
  sign publisher "$work/publisher-chain.pem" "$out/publisher-libs/$(basename "$lib")" "$lib"
  sign otherpub "$work/otherpub-chain.pem" "$out/other-publisher-libs/$(basename "$lib")" "$lib"
done
sign stranger "$work/stranger-chain.pem" "$out/foreign.exe"
sign stranger "$work/stranger.pem" "$out/leaf-only.exe"
openssl x509 -in "$work/trusted.pem" -outform der -out "$out/trusted-root.der"
