#!/usr/bin/env bash
# Signs Windows programs in place (Authenticode, SHA-256) with a key and a
# certificate that the releaser gives: the certificate file holds the
# publisher's certificate followed by its chain (PEM), the key is PEM too.
#
# Usage: scripts/sign_windows.sh <key.pem> <certificate-chain.pem> <file.exe>...
#
# Environment:
#   CORVEL_SIGN_KEY_PASS_FILE  a file holding the key's password (optional)
#   CORVEL_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp service (optional; without
#                              one the signature ends with the certificate)
set -euo pipefail
key=${1:?usage: sign_windows.sh <key.pem> <certificate-chain.pem> <file.exe>...}
certs=${2:?usage: sign_windows.sh <key.pem> <certificate-chain.pem> <file.exe>...}
shift 2
[ $# -gt 0 ] || { echo "sign_windows: no file to sign" >&2; exit 2; }
command -v osslsigncode >/dev/null || { echo "sign_windows: osslsigncode is missing (run scripts/bootstrap.sh)" >&2; exit 1; }
extra=()
if [ -n "${CORVEL_SIGN_KEY_PASS_FILE:-}" ]; then extra+=(-readpass "$CORVEL_SIGN_KEY_PASS_FILE"); fi
if [ -n "${CORVEL_SIGN_TIMESTAMP_URL:-}" ]; then extra+=(-ts "$CORVEL_SIGN_TIMESTAMP_URL"); fi
for file in "$@"; do
  signed="$file.signing"
  rm -f "$signed"
  # The description and address show in Windows' prompts.
  if ! osslsigncode sign -h sha256 -key "$key" -certs "$certs" -n "Lumora Corvel" "${extra[@]}" \
      -in "$file" -out "$signed" >/dev/null; then
    rm -f "$signed"
    echo "sign_windows: could not sign $file" >&2
    exit 1
  fi
  mv -f "$signed" "$file"
done
