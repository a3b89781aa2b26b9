#!/bin/sh
# Runs a command with its output going to a file, then shows that file and
# ends with the command's status. For a test that makes a console under Wine:
# the console's own process keeps the output it inherited open for tens of
# seconds after the test ends, and ctest would wait for it.
#
# Usage: tests/windows/output_via_file.sh COMMAND [ARGS...]
set -u
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1
status=$?
cat "$out"
exit "$status"
