#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the debug build with the
# unit and whole-program tests, then the unit tests under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer, the Windows
# build's unit and whole-program tests under Wine, and a short afl-fuzz run
# of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

# The committed page must be exactly what its sources build to.
echo "== web"
page_tmp="$(mktemp -d)"
trap 'rm -rf "$page_tmp"' EXIT
(cd web && node node_modules/vite/bin/vite.js build --logLevel warn --outDir "$page_tmp" --emptyOutDir)
if ! diff -r -x sources.sha256 "$page_tmp" web/dist; then
  echo "web/dist differs from a fresh build of web/: rebuild it (cd web && npm run build) and commit it" >&2
  exit 1
fi

jobs="$(nproc)"
for preset in dev asan-ubsan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # Names in the C++ files changed since the last commit's parent follow the
  # naming rule (scripts/check_naming.sh).
  if [ "$preset" = dev ]; then scripts/check_naming.sh; fi
  # The page's tests (unit tests, lint and format checks, browser tests) are
  # registered only when node, chromium and the web packages are there; the
  # bootstrap installs them, so missing ones are a failed set-up, not tests to
  # leave out.
  if [ "$preset" = dev ] && ! ctest --preset dev -N -L "web|browser" | grep -qE "Total Tests: [1-9]"; then
    echo "the page's tests are not registered: node, chromium or web/node_modules is missing" >&2
    exit 1
  fi
  # Likewise the desktop tray: its whole-program test is registered only when
  # the program has the desktop tray and Xvfb and dbus-daemon are there.
  if [ "$preset" = dev ] && ! ctest --preset dev -N -R "^DesktopTray\." | grep -qE "Total Tests: [1-9]"; then
    echo "the desktop tray's test is not registered: libayatana-appindicator3-dev, xvfb or dbus-daemon is missing" >&2
    exit 1
  fi
  # A test that fails is run once more: on a shared, loaded machine a timing
  # fault of the test itself should not hide the rest of the run. ctest's
  # output names every test that needed the second run; those are faults to
  # mend, not noise to live with.
  if [ "$preset" = tsan ]; then
    # ThreadSanitizer needs the classic address-space layout on kernels with
    # high mmap randomisation.
    setarch "$(uname -m)" -R ctest --preset "$preset" --repeat until-pass:2
  else
    ctest --preset "$preset" --repeat until-pass:2
  fi
done

# The Windows build (MinGW-w64): its unit tests and the whole-program tests
# of corvel.exe, run under Wine.
echo "== windows"
scripts/test_windows.sh

# Every fuzz target for a few seconds from its seed folder, under afl-fuzz
# with AddressSanitizer and UndefinedBehaviorSanitizer: a crash or a hang
# fails the run (longer runs: bench/fuzz_long.sh).
echo "== fuzz"
scripts/fuzz.sh --seconds 5 --jobs 4
