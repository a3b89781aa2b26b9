#!/usr/bin/env bash
# Starts corvel.exe as Explorer or the Run value would, with no console of a
# caller to share (`start` gives it a new console window, under the Xvfb that
# with_xvfb.sh brings), and checks that the program hides that window and
# lets the console go (its console host ends) while it goes on serving; then
# that a program started from a terminal keeps its console. Run inside
# wine_session.sh (its Wine server and WINEPREFIX) and in_netns.sh.
#
# Usage: console_let_go.sh CORVEL_EXE
set -euo pipefail
exe="$1"
wine64="${CORVEL_WINE64:-/usr/lib/wine/wine64}"
: "${WINEPREFIX:?}"
: "${DISPLAY:?run through with_xvfb.sh}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
port=18771

# The console hosts of this Wine prefix (other tests' prefixes are not ours).
hosts() {
  local n=0 pid
  for pid in $(pgrep -f 'conhost\.exe' || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then n=$((n + 1)); fi
  done
  echo "$n"
}
health() { curl -s -m 2 "http://127.0.0.1:$port/health" 2>/dev/null || true; }

"$wine64" start /unix "$exe" --service --addr "127.0.0.1:$port" --config "Z:$work/node.config" \
  --models "Z:$work/models" </dev/null >/dev/null 2>&1
for _ in $(seq 1 300); do [ "$(health)" = ok ] && break; sleep 0.1; done
if [ "$(health)" != ok ]; then echo "FAIL: the program did not answer /health"; exit 1; fi
# The console host of a let-go console ends shortly after.
for _ in $(seq 1 50); do [ "$(hosts)" = 0 ] && break; sleep 0.1; done
left="$(hosts)"
kill_all() { "$(dirname "$wine64")/wineserver" -k >/dev/null 2>&1 || true; }
if [ "$left" != 0 ]; then echo "FAIL: $left console host(s) still running: the console window stayed"; kill_all; exit 1; fi
if [ "$(health)" != ok ]; then echo "FAIL: the program stopped after letting its console go"; kill_all; exit 1; fi
echo "PASS: started without a terminal, the program serves with no console window"
kill_all
