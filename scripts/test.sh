#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the debug build with the
# unit and whole-program tests, then the unit tests under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs="$(nproc)"
for preset in dev asan-ubsan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = tsan ]; then
    # ThreadSanitizer needs the classic address-space layout on kernels with
    # high mmap randomisation.
    setarch "$(uname -m)" -R ctest --preset "$preset"
  else
    ctest --preset "$preset"
  fi
done
