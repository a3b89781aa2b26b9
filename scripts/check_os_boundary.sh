#!/usr/bin/env bash
# Operating-system headers are included only under src/platform/, where each
# facility has its interface and its Linux and Windows implementations, and the C library's
# environment, temporary-name, process and library-loading functions are
# called only there. The few files listed below may do both, each for the
# reason given; a listed file that no longer includes such a header must leave
# the list.
#
# Usage: check_os_boundary.sh <source root (the src folder)>
set -euo pipefail

root=${1:?usage: check_os_boundary.sh <src folder>}
cd "$root"

# Headers of the POSIX and Linux system interfaces (and their Windows
# counterparts), as #include names.
os_headers='(unistd|fcntl|dlfcn|ifaddrs|poll|netdb|signal|spawn|pwd|grp|dirent|sched|pthread|termios|syslog|malloc|glob|wordexp|windows|winsock2|ws2tcpip)\.h|(sys|netinet|arpa|net|linux)/[a-z0-9_]+\.h|csignal'

declare -A allowed=(
  # The bottom layer that the platform library itself is built on: files and
  # the log are written with descriptors (atomic replace, fsync, O_APPEND) or
  # Windows handles (MoveFileExW), and the local calendar time is read.
  [common/system_io_linux.cpp]=1
  [common/system_io_windows.cpp]=1
  [common/windows_text.cpp]=1
  # The Windows build's HTTP client: WinHTTP's handles and callback are its
  # whole transport, as libcurl's are for the Linux build's client.
  [http/winhttp_client.cpp]=1
)

status=0
declare -A seen=()
while IFS=: read -r file line text; do
  file=${file#./}
  case $file in platform/*) continue ;; esac
  if [[ -n ${allowed[$file]:-} ]]; then
    seen[$file]=1
    continue
  fi
  echo "$file:$line: operating-system header outside src/platform/: ${text}" >&2
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.h' "^[[:space:]]*#[[:space:]]*include[[:space:]]*<(${os_headers})>" . || true)

# Calls of the C library's process-environment, temporary-name, process and
# library-loading functions, written ::name( or std::name(: these pass no
# header of the list above when <cstdlib> or another header brings them in.
os_calls='getenv|secure_getenv|setenv|unsetenv|putenv|clearenv|mkdtemp|mkstemps?|mkostemps?|tmpnam|tempnam|tmpfile|system|popen|fork|vfork|execv[pe]?|execl[pe]?|dlopen|dlsym'

while IFS=: read -r file line text; do
  file=${file#./}
  case $file in platform/*) continue ;; esac
  [[ -n ${allowed[$file]:-} ]] && continue
  echo "$file:$line: operating-system call outside src/platform/: ${text}" >&2
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.h' "(^|[^A-Za-z0-9_:])(::|std::)(${os_calls})[[:space:]]*\\(" . || true)

# The interface headers of the platform layer (platform/*.h, not its
# linux/ and windows/ folders) include no system header at all, only the C++
# library's own headers: every caller compiles the same for every system.
if [[ -d platform ]]; then
  while IFS=: read -r file line text; do
    file=${file#./}
    echo "$file:$line: system header in a platform interface header: ${text}" >&2
    status=1
  done < <(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]*\.h>" platform/*.h /dev/null || true)
fi

for file in "${!allowed[@]}"; do
  if [[ -z ${seen[$file]:-} ]]; then
    echo "$file: on the allow-list but includes no operating-system header; take it off the list" >&2
    status=1
  fi
done

if [[ $status -ne 0 ]]; then
  echo "Put the call behind a function in src/platform/ (interface there, implementations in src/platform/linux/ and src/platform/windows/)." >&2
fi
exit $status
