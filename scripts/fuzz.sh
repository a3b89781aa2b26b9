#!/usr/bin/env bash
# Builds the fuzz targets for afl-fuzz (the "fuzz" preset) and runs each one
# for a while from its seed folder, a few at a time. Any crash or hang that
# afl saves fails the run, and its input is named.
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--out DIR] [--keep] [TARGET...]
#
# --seconds: how long each target runs (default 5); --jobs: targets at once
# (default 4); --out: afl's output folders (default build/fuzz/afl; each
# target's folder is emptied first unless --keep resumes it); no TARGET: all
# of them. Prints one line per target: executions, speed, corpus, findings.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=5
jobs=4
out=build/fuzz/afl
keep=0
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ! command -v afl-fuzz >/dev/null; then
  echo "fuzz.sh: afl-fuzz is missing: run scripts/bootstrap.sh" >&2
  exit 1
fi

# The build prints nothing while it works (a fresh tree takes minutes): say
# so, and show its log only when it fails.
echo "fuzz: configuring the fuzz preset (build/fuzz)"
cmake --preset fuzz >/dev/null
echo "fuzz: building the fuzz targets (build/fuzz/build.log; minutes on a fresh tree)"
if ! cmake --build --preset fuzz -j "${CORVEL_BUILD_JOBS:-$(nproc)}" >build/fuzz/build.log 2>&1; then
  echo "fuzz: the build failed, see build/fuzz/build.log" >&2
  tail -n 30 build/fuzz/build.log >&2
  exit 1
fi
bin=build/fuzz/tests/fuzz
if ((${#targets[@]} == 0)); then
  for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
for t in "${targets[@]}"; do
  if [ ! -x "$bin/${t}_fuzz" ] || [ ! -d "tests/fuzz/corpus/$t" ]; then
    echo "fuzz.sh: no target $t" >&2
    exit 2
  fi
done

# This machine's CPU frequency and core-dump settings are not afl's business
# here, the targets are built with AddressSanitizer (no memory limit), and
# other work shares the cores (no binding to one).
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
mkdir -p "$out"

# The dictionary of a target's input language, when it has one.
dict_for() {
  case "$1" in
    heartbeat | claim | catalog) echo tests/fuzz/dict/json_records.dict ;;
    request_head) echo tests/fuzz/dict/http_head.dict ;;
    *) echo "tests/fuzz/dict/$1.dict" ;;
  esac
}

run_one() {
  local t="$1" dir="$out/$1" input dict
  local extra=()
  input="tests/fuzz/corpus/$t"
  dict="$(dict_for "$t")"
  if [ -f "$dict" ]; then extra+=(-x "$dict"); fi
  if ((keep)) && [ -d "$dir/default/queue" ]; then
    input=-
  else
    rm -rf "$dir"
  fi
  # afl only warns about a seed that crashes and goes on without it: replay
  # the seeds first, so that such a seed fails the run.
  if ! "$bin/${t}_fuzz" "tests/fuzz/corpus/$t" >"$out/$t.seeds.log" 2>&1; then
    echo "$t: a seed fails, see $out/$t.seeds.log" >&2
    tail -n 5 "$out/$t.seeds.log" >&2
    return 1
  fi
  # -t: a single input may take up to 5 s (the HTTP target's connection).
  if ! afl-fuzz -V "$seconds" -m none -t 5000 "${extra[@]}" -i "$input" -o "$dir" -- "$bin/${t}_fuzz" >"$out/$t.log" 2>&1; then
    echo "$t: afl-fuzz failed, see $out/$t.log" >&2
    tail -n 20 "$out/$t.log" >&2
    return 1
  fi
}

pids=()
names=()
status=0
echo "fuzz: ${#targets[@]} target(s), ${seconds} s each, ${jobs} at once"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzz: $t: replaying its seeds, then afl-fuzz for ${seconds} s"
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
done

stat() { sed -n "s/^$2 *: //p" "$1"; }
printf '%-17s %12s %10s %7s %8s %6s\n' target execs execs/s corpus crashes hangs
for t in "${targets[@]}"; do
  f="$out/$t/default/fuzzer_stats"
  if [ ! -f "$f" ]; then
    printf '%-17s (no statistics)\n' "$t"
    status=1
    continue
  fi
  crashes="$(stat "$f" saved_crashes)"
  hangs="$(stat "$f" saved_hangs)"
  printf '%-17s %12s %10s %7s %8s %6s\n' "$t" "$(stat "$f" execs_done)" "$(stat "$f" execs_per_sec)" \
    "$(stat "$f" corpus_count)" "$crashes" "$hangs"
  if [ "$crashes" != 0 ] || [ "$hangs" != 0 ]; then
    status=1
    shown=0
    for c in "$out/$t/default/crashes"/id:* "$out/$t/default/hangs"/id:*; do
      [ -e "$c" ] || continue
      if ((shown == 3)); then
        echo "  (more in $out/$t/default/crashes and hangs)"
        break
      fi
      echo "  finding: $c (replay: $bin/${t}_fuzz '$c')"
      shown=$((shown + 1))
    done
  fi
done
exit "$status"
