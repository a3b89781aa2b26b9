#!/bin/sh
# Starts a node on 127.0.0.1:19381 with a temporary home and configuration,
# runs a load against it, and stops the node. Run inside a private network
# namespace so nothing leaves the machine:
#
#   tests/e2e/in_netns.sh bench/run_http_load.sh build/release/corvel health --seconds 10 --connections 1
#   tests/e2e/in_netns.sh bench/run_http_load.sh build/release/corvel pair --seconds 120 --connections 32 --origin each
#   tests/e2e/in_netns.sh bench/run_http_load.sh build/release/corvel idle --connections 512
#   tests/e2e/in_netns.sh bench/run_http_load.sh build/release/corvel relay --clients 1,4,16,64 --burst 64 --slow 500
#
# health, pair and idle run http_load (an unpaired node is in pairing mode).
# relay runs relay_load.py against a node whose default engine is built
# from a models folder that scripts/prepare_local_models.sh fills (kept in
# $CORVEL_BENCH_MODELS, default /tmp/corvel-bench-models, between runs).
set -eu
BIN=$1
shift
HERE=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
MODELS=$T/models
if [ "${1:-}" = relay ]; then
  shift
  MODELS=${CORVEL_BENCH_MODELS:-/tmp/corvel-bench-models}
  bash "$HERE/../scripts/prepare_local_models.sh" "$MODELS" >/dev/null
fi
HOME=$T "$BIN" --service --addr 127.0.0.1:19381 --config "$T/node.config" --models "$MODELS" >"$T/out" 2>&1 &
P=$!
if [ "$MODELS" = "$T/models" ]; then
  sleep 3
  "${HTTP_LOAD:-$HERE/../build/release/bench/http_load}" "$@" --port 19381 --pid "$P"
else
  # Until the default engine is built.
  i=0
  until curl -s http://127.0.0.1:19381/status | grep -q '"ready":true'; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 "$P" 2>/dev/null; then
      echo "the engine did not become ready:" >&2
      cat "$T/out" >&2
      break
    fi
    sleep 0.5
  done
  python3 "$HERE/relay_load.py" --port 19381 --pid "$P" --page "$HERE/../tests/fixtures/pages/p4_lone.png" "$@"
fi
kill -TERM "$P"
wait "$P" || true
rm -rf "$T"
