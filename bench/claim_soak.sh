#!/bin/sh
# A soak of the node against a fake Lumora that always has work, under an
# address-space limit, with a light /ocr load beside the claims, sampling
# the node's VmSize, RSS and threads and its /status (outbox, claim pause)
# every few seconds. Runs claim_load in a private network namespace, so
# nothing leaves the machine. Extra options go to claim_load (for example
# --faults "down@120+45,down@300+120,hang@600+60" --drain-seconds 300).
#
#   bench/claim_soak.sh build/release/src/corvel 3600
#   VM_LIMIT_KB=6291456 SAMPLE=10 OCR_EVERY_MS=5000 bench/claim_soak.sh <node> <seconds> [claim_load options]
set -eu
BIN=${1:?usage: claim_soak.sh <node program> <seconds> [claim_load options]}
SECONDS_RUN=${2:?usage: claim_soak.sh <node program> <seconds> [claim_load options]}
shift 2
HERE=$(cd "$(dirname "$0")" && pwd)
LOAD=${CLAIM_LOAD:-$HERE/../build/release/bench/claim_load}
VM_LIMIT_KB=${VM_LIMIT_KB:-6291456}
exec "$HERE/../tests/e2e/in_netns.sh" sh -c 'ulimit -v "$1" && shift && exec "$@"' sh "$VM_LIMIT_KB" \
  "$LOAD" --binary "$BIN" --seconds "$SECONDS_RUN" --sample-seconds "${SAMPLE:-10}" \
  --ocr-every-ms "${OCR_EVERY_MS:-5000}" "$@"
