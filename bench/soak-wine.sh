#!/usr/bin/env bash
# The soak of the real exe under Wine, in the Wine tests' rig (a private Xvfb and Wine prefix,
# stopped by process id on the way out):
#
#   soak-wine.sh CLIPEXPORT.exe FOLDER-OF-seed.exe-AND-clickbox.exe [soak.py ARG...]
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 CLIPEXPORT.exe WIN-TOOLS [ARG...]" >&2
  exit 2
fi
program=$(realpath "$1")
tools=$(realpath "$2")
shift 2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/wine/rig.sh
source "$here/../tests/wine/rig.sh"
rig_start || exit 1
trap rig_stop EXIT
/usr/bin/python3 "$here/soak.py" --wine-program "$program" --win-tools "$tools" "$@"
