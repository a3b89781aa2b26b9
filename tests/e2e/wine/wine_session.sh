#!/bin/sh
# Runs a command beside a Wine server of its own, started here, in the
# network namespace this script runs in (tests/e2e/in_netns.sh): Wine's
# server makes the sockets of the programs it serves, so a server started
# outside the namespace would put corvel.exe's sockets on the machine's
# loopback instead of the private one. The prefix ($WINEPREFIX) is the
# whole-program tests' own, so a server of the unit tests' prefix never
# stands in. The server and wineboot are started detached from the caller's
# output, and the server is ended when the command ends, whatever happened.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the whole-program tests' Wine prefix}"
wine_dir="${CORVEL_WINE_DIR:-/usr/lib/wine}"
export WINEDEBUG=-all
# Wine reads the command line and file names in the locale's character set:
# UTF-8, as the tests write them.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

stop_wine() {
  "$wine_dir/wineserver" -k >/dev/null 2>&1 || true
  "$wine_dir/wineserver" -w >/dev/null 2>&1 || true
}

# The tests of this prefix run one at a time (ctest's resource lock), so a
# server of it that runs now is a leftover of a run that was killed: it is
# ended (it may sit in another namespace; its socket is a file all share).
stop_wine
# -p: the server stays until it is told to end. It refuses to start when a
# server of this prefix runs already: the tests would then talk to the wrong
# loopback, so that is a failure.
if ! setsid -w "$wine_dir/wineserver" -p </dev/null >/dev/null 2>&1; then
  echo "wine_session: a Wine server of $WINEPREFIX runs already; end it (wineserver -k)" >&2
  exit 1
fi
trap stop_wine EXIT
setsid -w "$wine_dir/wine64" wineboot --init </dev/null >/dev/null 2>&1
"$@"
