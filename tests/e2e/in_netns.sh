#!/bin/sh
# Runs a command in a private network namespace whose only interface is the
# loopback, so a whole-program test cannot reach anything beyond this machine.
set -eu
if [ "$(id -u)" = 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
# Without root, a user namespace gives the same private network.
exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
