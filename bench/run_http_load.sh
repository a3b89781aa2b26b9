#!/bin/sh
# Starts a node (unpaired, so /pair is in pairing mode) on 127.0.0.1:19381
# with a temporary home and configuration, runs http_load against it, and
# stops the node. Run inside a private network namespace so nothing leaves
# the machine:
#
#   tests/e2e/in_netns.sh bench/run_http_load.sh build/release/corvel health --seconds 10 --connections 1
#   tests/e2e/in_netns.sh bench/run_http_load.sh build/release/corvel pair --seconds 120 --connections 32 --origin each
set -eu
BIN=$1
shift
LOAD=${HTTP_LOAD:-$(dirname "$0")/../build/release/bench/http_load}
T=$(mktemp -d)
HOME=$T "$BIN" --service --addr 127.0.0.1:19381 --config "$T/node.config" --models "$T/models" >"$T/out" 2>&1 &
P=$!
sleep 3
"$LOAD" "$@" --port 19381
kill -TERM "$P"
wait "$P" || true
rm -rf "$T"
