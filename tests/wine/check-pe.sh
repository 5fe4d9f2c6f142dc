#!/usr/bin/env bash
# Checks that each exe is what users get: a 32-bit (PE32, i386) Windows GUI program that
# imports no DLL beyond the system's, so it runs from any folder on its own.
#
#   check-pe.sh OBJDUMP EXE...
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OBJDUMP EXE..." >&2
  exit 2
fi
objdump=$1
shift

# DLLs every Windows installation has.
system_dlls=' advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll
  ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll '

status=0
for exe in "$@"; do
  problems=()
  headers=$("$objdump" -f "$exe" 2>&1) || problems+=("objdump can't read it: $headers")
  private=$("$objdump" -p "$exe" 2>&1)
  grep -q 'file format pei-i386' <<<"$headers" || problems+=("not a PE image for i386")
  grep -Eq '^architecture: i386' <<<"$headers" || problems+=("machine is not i386")
  grep -Eq '^Magic[[:space:]]+010b' <<<"$private" || problems+=("not PE32")
  grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$private" || problems+=("not the Windows GUI subsystem")
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$private" | tr 'A-Z' 'a-z' | sort -u)
  [ -n "$imports" ] || problems+=("imports no DLL at all")
  for dll in $imports; do
    [[ "$system_dlls" == *" $dll"[[:space:]]* ]] || problems+=("imports $dll, which is not a system DLL")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $(basename "$exe") (imports: $(echo $imports))"
  else
    status=1
    for p in "${problems[@]}"; do echo "FAILED: $(basename "$exe"): $p"; done
  fi
done
exit "$status"
