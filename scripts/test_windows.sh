#!/usr/bin/env bash
# Builds the Windows preset and runs its tests under Wine.
#
# The Wine prefix lives inside the build folder (build/windows/wineprefix).
# The Wine server and wineboot are started first, detached from ctest's
# pipes: started by the first test instead, Wine's service processes hold
# ctest's output pipe (each test then costs seconds, and one can hang until
# its time-out). Every test has a time-out (tests/windows/CMakeLists.txt and
# the test preset). The Wine server is ended at the end, whatever happened.
#
# The whole-program tests (label e2e) run corvel.exe in a private network
# namespace with a Wine server and prefix of their own
# (tests/e2e/wine/wine_session.sh, build/windows/wineprefix-e2e).
#
# Usage: scripts/test_windows.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

WINE_DIR=/usr/lib/wine
if [ ! -x "$WINE_DIR/wine64" ] || [ ! -x "$WINE_DIR/wineserver" ]; then
  echo "test_windows: wine64 is missing (run scripts/bootstrap.sh)" >&2
  exit 1
fi
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
# No display: Wine must not try to show anything.
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

stop_wine() { "$WINE_DIR/wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

cmake --preset windows >/dev/null
cmake --build --preset windows -j "${CORVEL_JOBS:-4}"
# The whole-program tests under Wine are driven by a Linux program of the
# dev preset (tests/e2e/wine/), which runs the Linux program beside
# corvel.exe and needs the test models that preset makes.
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${CORVEL_JOBS:-4}" --target wine_e2e_tests

# -p: the server stays until it is told to end (wineserver -k above); one
# that runs already (an earlier run's) is used as it is.
setsid "$WINE_DIR/wineserver" -p </dev/null >/dev/null 2>&1 || true
setsid "$WINE_DIR/wine64" wineboot --init </dev/null >/dev/null 2>&1
# A test that runs into its time-out is run once more. Wine, booted without
# a display, sometimes takes seconds or never answers when a process makes
# its first window on the default desktop (onnxruntime.dll makes one when it
# probes the graphics adapters); a test stuck there is Wine's, not ours.
# ctest's output shows every test that needed the second run.
ctest --preset windows --repeat after-timeout:2 "$@"
