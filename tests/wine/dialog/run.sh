#!/usr/bin/env bash
# Runs the dialog cases against the real ClipExport.exe under Wine at one display density, all
# in one private Wine prefix (set to that density) on a private Xvfb:
#
#   run.sh DENSITY DRIVER.exe ClipExport.exe SOURCE-DIR [CASE...]
#
# Each case runs the driver (see dialogdriver.cpp) in a folder of its own; without CASE names
# every case runs. Exit code 0 when every case passed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/wine/rig.sh
source "$here/../rig.sh"

rig_usage 4 'DENSITY DRIVER.exe ClipExport.exe SOURCE-DIR [CASE...]' "$@"
density=$1
driver=$(realpath "$2")
exe=$(realpath "$3")
source_dir=$(realpath "$4")
shift 4
rig_want "$@"
rig_need_probe "$driver"
rig_begin

# The density every process of the prefix starts with; and Wine draws the frames itself (there
# is no window manager), so the close button and the window menu are there to be used.
rig_setting 'HKCU\Control Panel\Desktop' LogPixels REG_DWORD "$density"
rig_setting 'HKCU\Software\Wine\X11 Driver' Decorated REG_SZ N

# run_case NAME DRIVER-ARG...: the driver (or case_program, when set) in a fresh folder of the
# case's own.
run_case() {
  local name=$1
  shift
  rig_selected "$name" || return 0
  local dir=$rig_dir/cases/$name
  mkdir -p "$dir"
  echo "--- $name ($density dpi)"
  local status
  (cd "$dir" && rig_wine 300 "${case_program:-$driver}" "$@")
  status=$?
  if [ "$status" -eq 0 ] && [ -n "${after:-}" ]; then
    (cd "$dir" && eval "$after")
    status=$?
  fi
  after=''
  rig_result "$name" "$status"
}

win_exe=$(rig_winpath "$exe")
other=$([ "$density" = 96 ] && echo 144 || echo 96)

run_case look look "$win_exe" "$density"
run_case density density "$win_exe" "$density" "$other"
run_case exports exports "$win_exe"

if [ "$density" = 96 ]; then
  run_case keys keys "$win_exe"
  run_case absent absent "$win_exe"
  run_case failures failures "$win_exe"

  # A layout that the loader must reject, each with the error box it shows at start-up.
  layouts=$rig_dir/layouts
  mkdir -p "$layouts"
  dfm=$source_dir/Unit1.dfm
  sed 's/object Button3: TButton/object Button3: TPanel/' "$dfm" >"$layouts/class.dfm"
  sed 's/object Button3:/object Button4:/' "$dfm" >"$layouts/field.dfm"
  sed "s/^\(    Caption = 'Paste RTF.*\)$/\1\n    Flavour = 1/" "$dfm" >"$layouts/property.dfm"
  sed 's/OnClick = Button2Click/OnClick = Button2DblClick/' "$dfm" >"$layouts/handler.dfm"
  while IFS='|' read -r variant text; do
    layout=-
    [ "$variant" = missing ] || layout=$(rig_winpath "$layouts/$variant.dfm")
    if [ "$layout" != - ] && cmp -s "$dfm" "$layouts/$variant.dfm"; then
      echo "--- layout-$variant: the variant is the layout itself; the test needs fixing"
      rig_result "layout-$variant" 1
      continue
    fi
    run_case "layout-$variant" layout-error "$win_exe" "$layout" "$text"
  done <<'EOF'
class|Class TPanel not found.
field|Field TForm1.Button4 does not exist.
property|Error reading Button1.Flavour: Property Flavour does not exist.
handler|Error reading Button2.OnClick: Method Button2DblClick does not exist.
missing|Resource TFORM1 not found.
EOF

  # The manifest the driver wrote out, read as XML: each element where it belongs.
  after='/usr/bin/python3 - manifest.xml <<'"'"'PY'"'"'
import sys
import xml.etree.ElementTree as ET

v1 = "{urn:schemas-microsoft-com:asm.v1}"
v3 = "{urn:schemas-microsoft-com:asm.v3}"
ws = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
root = ET.parse(sys.argv[1]).getroot()
wrong = []

def expect(what, got, want):
    print(("  ok    " if got == want else "  WRONG ") + f"{what}: {got!r}" +
          ("" if got == want else f", expected {want!r}"))
    if got != want:
        wrong.append(what)

expect("root", (root.tag, root.get("manifestVersion")), (v1 + "assembly", "1.0"))
deps = root.findall(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
expect("dependencies", len(deps), 1)
if deps:
    expect("dependency", dict(deps[0].attrib), {
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"})
levels = root.findall(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/"
                      f"{v3}requestedExecutionLevel")
expect("execution levels", [dict(l.attrib) for l in levels],
       [{"level": "asInvoker", "uiAccess": "false"}])
aware = root.findall(f"{v3}application/{v3}windowsSettings/{ws}dpiAware")
expect("dpiAware", [a.text for a in aware], ["True/PM"])
sys.exit(1 if wrong else 0)
PY'
  # The resource reader drives no dialog; it lies beside the driver.
  case_program=$(dirname "$driver")/resources.exe \
    run_case resources "$win_exe" "$(rig_winpath "$dfm")" \
    "$(rig_winpath "$source_dir/res/MAINICON.ico")" manifest.xml
fi

rig_summary "$density dpi"
