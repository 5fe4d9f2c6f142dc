#!/usr/bin/env bash
# Checks that each image runs under any Windows from any folder on its own: a 32-bit (PE32,
# i386) image that imports no DLL beyond the system's, of the kind named before it.
#
#   check-pe.sh OBJDUMP [--gui|--console|--dll] IMAGE...
#
# --gui (the default): a program of the Windows GUI subsystem, what users get, large-address-
# aware (all of the 4 GiB a 32-bit program may have on 64-bit Windows); --console: a program of
# the console subsystem; --dll: a DLL.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OBJDUMP [--gui|--console|--dll] IMAGE..." >&2
  exit 2
fi
objdump=$1
shift

# DLLs every Windows installation has.
system_dlls=' advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll
  ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll '

status=0
kind=gui
checked=0
for image in "$@"; do
  case $image in
    --gui | --console | --dll)
      kind=${image#--}
      continue
      ;;
  esac
  checked=$((checked + 1))
  problems=()
  headers=$("$objdump" -f "$image" 2>&1) || problems+=("objdump can't read it: $headers")
  private=$("$objdump" -p "$image" 2>&1)
  grep -q 'file format pei-i386' <<<"$headers" || problems+=("not a PE image for i386")
  grep -Eq '^architecture: i386' <<<"$headers" || problems+=("machine is not i386")
  grep -Eq '^Magic[[:space:]]+010b' <<<"$private" || problems+=("not PE32")
  # The image's characteristics: 0x2000 marks a DLL, 0x20 a program that takes addresses
  # above 2 GiB.
  characteristics=$(sed -n 's/^Characteristics[[:space:]]*0x\([0-9a-fA-F]*\).*/\1/p' <<<"$private")
  is_dll=$(((0x${characteristics:-0} & 0x2000) != 0))
  large_addresses=$(((0x${characteristics:-0} & 0x20) != 0))
  case $kind in
    gui)
      grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$private" ||
        problems+=("not the Windows GUI subsystem")
      [ "$is_dll" = 0 ] || problems+=("a DLL, not a program")
      [ "$large_addresses" = 1 ] || problems+=("not large-address-aware")
      ;;
    console)
      grep -Eq '^Subsystem[[:space:]]+00000003' <<<"$private" ||
        problems+=("not the console subsystem")
      [ "$is_dll" = 0 ] || problems+=("a DLL, not a program")
      ;;
    dll)
      [ "$is_dll" = 1 ] || problems+=("not a DLL")
      ;;
  esac
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$private" | tr 'A-Z' 'a-z' | sort -u)
  [ -n "$imports" ] || problems+=("imports no DLL at all")
  for dll in $imports; do
    [[ "$system_dlls" == *" $dll"[[:space:]]* ]] || problems+=("imports $dll, which is not a system DLL")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $(basename "$image") ($kind; imports: $(echo $imports))"
  else
    status=1
    for p in "${problems[@]}"; do echo "FAILED: $(basename "$image"): $p"; done
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "FAILED: no image named"
  status=1
fi
exit "$status"
