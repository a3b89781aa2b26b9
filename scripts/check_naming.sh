#!/usr/bin/env bash
# The naming check: clang-tidy's readability-identifier-naming with
# scripts/naming.clang-tidy on the C++ files that changed, each checked as a
# whole. Names in scripts/naming_allow.txt are accepted as they are.
#
# Changed means: differing between the last commit's parent (HEAD~1) and the
# working tree, plus new files git does not ignore. So it covers the last
# commit (for a merge, everything the merge brought in) and whatever is not
# yet committed. It needs no branch and no remote, only one commit of history
# beyond HEAD; in a clone without it only the uncommitted changes are
# checked. CORVEL_NAMING_BASE=<commit> checks the changes since that commit.
#
# It reads the dev preset's compile_commands.json (configured when missing).
# A source file the dev build does not compile (the Windows-only sources) is
# left out with a line saying so.
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=""
for candidate in clang-tidy-19 clang-tidy; do
  # The standard library's <expected> needs clang 17 or newer.
  if command -v "$candidate" >/dev/null 2>&1 &&
    [ "$("$candidate" --version | sed -nE 's/.*version ([0-9]+).*/\1/p' | head -1)" -ge 17 ]; then
    tidy="$candidate"
    break
  fi
done
if [ -z "$tidy" ]; then
  echo "naming: SKIPPED: no clang-tidy 17 or newer (scripts/bootstrap.sh installs clang-tidy-19)"
  exit 0
fi

db=build/dev
if [ ! -f "$db/compile_commands.json" ]; then
  cmake --preset dev >/dev/null
fi

base="${CORVEL_NAMING_BASE:-HEAD~1}"
if git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  changed="$(git diff --name-only --diff-filter=d "$base" --)"
else
  echo "naming: $base is not in this clone's history: checking the uncommitted changes only"
  changed="$(git diff --name-only --diff-filter=d HEAD --)"
fi
changed="$(printf '%s\n%s\n' "$changed" "$(git ls-files --others --exclude-standard)" |
  grep -E '^(src|tests|tools|bench)/.*\.(cpp|h)$' | sort -u || true)"
if [ -z "$changed" ]; then
  echo "naming: no changed C++ files since $base"
  exit 0
fi

compiled="$(sed -nE 's/^ *"file": "(.*)",?$/\1/p' "$db/compile_commands.json")"
files=()
while IFS= read -r f; do
  case "$f" in
    *.cpp)
      if ! grep -qxF "$PWD/$f" <<<"$compiled"; then
        echo "naming: left out $f (not compiled by the dev build)"
        continue
      fi
      ;;
    *.h)
      # A header is checked with the flags of a source beside it.
      if [[ "$f" == src/platform/windows/* ]] || ! grep -q "^$PWD/$(dirname "$f")/[^/]*\.cpp\$" <<<"$compiled"; then
        echo "naming: left out $f (no source beside it in the dev build)"
        continue
      fi
      ;;
  esac
  files+=("$f")
done <<<"$changed"
if ((${#files[@]} == 0)); then exit 0; fi

# Each kind's allowed names become its ignore pattern; sentinel errors
# (errSomething) are a rule of their own for global constants.
src_config="$(mktemp)"
test_config="$(mktemp)"
trap 'rm -f "$src_config" "$test_config"' EXIT
# write_config <src|tests> <file>
write_config() {
  cp scripts/naming.clang-tidy "$2"
  allowed() {
    sed -e 's/#.*//' scripts/naming_allow.txt | awk -v k="$1" '$1 == k { print $2 }' | paste -sd'|'
  }
  for kind in Namespace Class Struct Union Enum TypeAlias Typedef TemplateParameter Function Method Parameter \
    LocalVariable LocalConstant GlobalVariable StaticVariable PublicMember PrivateMember ProtectedMember \
    EnumConstant ConstexprVariable GlobalConstant StaticConstant; do
    names="$(allowed "$kind")"
    if [ "$kind" = GlobalConstant ]; then names="err[A-Z][A-Za-z0-9]*${names:+|$names}"; fi
    # Test code names its fixtures and helper types as GoogleTest names its
    # suites (UpperCamelCase), and a fixture's fields and a test's static
    # constants as plain variables (lowerCamelCase).
    if [ "$1" = tests ] && [[ " Class Struct Enum TypeAlias " == *" $kind "* ]]; then
      names="[A-Z][A-Za-z0-9]*${names:+|$names}"
    fi
    if [ "$1" = tests ] && [[ " ProtectedMember StaticConstant " == *" $kind "* ]]; then
      names="[a-z][A-Za-z0-9]*${names:+|$names}"
    fi
    if [ -n "$names" ]; then
      echo "  readability-identifier-naming.${kind}IgnoredRegexp: '^($names)\$'" >>"$2"
    fi
  done
}
write_config src "$src_config"
write_config tests "$test_config"

echo "naming: checking ${#files[@]} changed file(s) since $base with $tidy"
# Only the file named is checked, not the headers it includes (they are
# checked when they change). Compiler warnings are not this check's business.
run() {
  xargs -r -P "$(nproc)" -n 4 "$tidy" -p "$db" --quiet --config-file="$1" --header-filter='^$' --extra-arg=-w 2>&1 |
    { grep -vE "warnings? (and [0-9]+ errors? )?generated|^\[[0-9]+/[0-9]+\] Processing file" || true; }
}
status=0
printf '%s\n' "${files[@]}" | { grep -E '^src/' || true; } | run "$src_config" || status=1
printf '%s\n' "${files[@]}" | { grep -vE '^src/' || true; } | run "$test_config" || status=1
if [ "$status" = 0 ]; then
  echo "naming: ok"
else
  echo "naming: names above break the rule (see scripts/naming.clang-tidy), or clang-tidy could not parse a file" >&2
  exit 1
fi
