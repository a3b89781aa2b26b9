#!/usr/bin/env bash
# A long afl-fuzz run of one fuzz target (tests/fuzz), resuming its earlier
# long run when there is one:
#
#   bench/fuzz_long.sh TARGET MINUTES
#
# The output stays in build/fuzz/afl-long/TARGET (the queue grows from run
# to run; crashes/ and hangs/ hold the findings). Prints executions, speed,
# corpus and findings; fails when afl saved a crash or a hang.
set -euo pipefail
if (($# != 2)); then
  echo "usage: bench/fuzz_long.sh TARGET MINUTES" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
exec scripts/fuzz.sh --seconds "$(($2 * 60))" --jobs 1 --out build/fuzz/afl-long --keep "$1"
