#!/usr/bin/env bash
# The local run's set-up keeps a models folder that is already right and
# replaces a file that is damaged (a model that no longer loads, a cut
# runtime library) instead of keeping it.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/prepare_local_models.sh"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bash "$script" "$dir/fresh" 2>"$dir/err0" || fail "first set-up: $(cat "$dir/err0")"
cp -a "$dir/fresh" "$dir/models"

# Already right: nothing replaced, nothing said.
bash "$script" "$dir/models" 2>"$dir/err1" || fail "second set-up: $(cat "$dir/err1")"
[ ! -s "$dir/err1" ] || fail "an intact folder was reported: $(cat "$dir/err1")"

# Damaged: a model cut short, another overwritten, the runtime cut short.
truncate -s 1000 "$dir/models/PP-OCRv6_rec_medium.onnx"
printf 'not a model' >"$dir/models/detector.onnx"
truncate -s 4096 "$dir/models/runtime/cpu/libonnxruntime.so"
bash "$script" "$dir/models" 2>"$dir/err2" || fail "set-up over damaged files: $(cat "$dir/err2")"
for f in PP-OCRv6_rec_medium.onnx detector.onnx runtime/cpu/libonnxruntime.so; do
  cmp -s "$dir/fresh/$f" "$dir/models/$f" || fail "$f was kept damaged"
  grep -q "replacing $dir/models/$f" "$dir/err2" || fail "the replacement of $f was not said: $(cat "$dir/err2")"
done
[ "$(grep -c replacing "$dir/err2")" -eq 3 ] || fail "intact files were replaced: $(cat "$dir/err2")"
# No work files are left behind.
[ -z "$(find "$dir/models" -name '.prepare.*')" ] || fail "work files left in the models folder"
echo ok
