#!/bin/sh
# An address added to an interface after the program started is among the
# addresses the Windows build reads (the node reads its own names and
# addresses again each minute): the Windows address list is read afresh on
# every call. Run in a private network namespace beside a Wine server of its
# own (tests/e2e/in_netns.sh, tests/e2e/wine/wine_session.sh).
#
# It also shows one thing Wine does not pass on: an address that carries a
# label of its own ("lo:1", as `ip addr add ... label` and ifconfig's aliases
# make it) never reaches a Windows program under Wine, since Wine's interface
# table knows interfaces by their own names only; Linux lists it. That is
# reported, not failed: it is Wine's, and a Windows PC has no such labels.
#
# Usage: new_address_seen.sh <wine64> <address_watch.exe>
set -eu
wine="$1"
watch="$2"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

# Waits up to 60 s for the watch's first read, then adds the address.
add_after_first_read() {
  i=0
  until grep -q '^listed' "$out"; do
    i=$((i + 1))
    if [ "$i" -gt 600 ]; then
      echo "FAIL: the watch never read the addresses" >&2
      return 1
    fi
    sleep 0.1
  done
  ip addr add "$@"
}

"$wine" "$watch" 10.77.0.1 20 >"$out" 2>&1 &
pid=$!
add_after_first_read 10.77.0.1/8 dev lo
if ! wait "$pid"; then
  cat "$out" >&2
  echo "FAIL: an address added after the start is not listed" >&2
  exit 1
fi
echo "PASS: an address added after the start is listed"

"$wine" "$watch" 10.78.0.1 3 >"$out" 2>&1 &
pid=$!
add_after_first_read 10.78.0.1/8 dev lo label lo:1
if wait "$pid"; then
  echo "note: Wine lists a labelled address too"
else
  echo "note: Wine does not list a labelled address (lo:1); Linux does"
fi
