#!/bin/sh
# Fails when a Windows program imports a DLL that is not one of Windows' own:
# MinGW's runtime (libwinpthread-1.dll, libstdc++-6.dll, libgcc_s_seh-1.dll),
# zlib1.dll or onnxruntime.dll would have to be shipped beside it (the
# runtime is loaded when needed, never imported).
# Usage: system_dlls_only.sh <objdump> <program.exe>
set -eu
objdump="$1"
program="$2"
imports="$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
if [ -z "$imports" ]; then
  echo "$program: no import table found" >&2
  exit 1
fi
echo "$program imports:"
bad=0
for dll in $imports; do
  case "$dll" in
    advapi32.dll|bcrypt.dll|comctl32.dll|comdlg32.dll|crypt32.dll|dbghelp.dll|gdi32.dll|iphlpapi.dll|\
    kernel32.dll|msvcrt.dll|ncrypt.dll|ntdll.dll|ole32.dll|oleaut32.dll|psapi.dll|rpcrt4.dll|\
    secur32.dll|shell32.dll|shlwapi.dll|user32.dll|userenv.dll|version.dll|winhttp.dll|wintrust.dll|ws2_32.dll)
      echo "  $dll" ;;
    *)
      echo "  $dll: not one of Windows' own DLLs" >&2
      bad=1 ;;
  esac
done
exit "$bad"
