#!/usr/bin/env bash
# Runs a command with DISPLAY set to an Xvfb server of its own (a free
# display number, no TCP), which is ended when the command ends.
#
# Usage: tests/windows/with_xvfb.sh COMMAND [ARGS...]
set -euo pipefail

xvfb_pid=""
dir="$(mktemp -d)"
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

if ! command -v Xvfb >/dev/null; then
  echo "with_xvfb: Xvfb is missing (run scripts/bootstrap.sh)" >&2
  exit 1
fi
# Xvfb writes the display number it took once it accepts connections.
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$dir/display" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
if ! read -r -t 20 number <"$dir/display"; then
  echo "with_xvfb: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$number"
"$@"
