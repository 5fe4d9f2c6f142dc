#!/usr/bin/env bash
# Runs the export cases that need an unprivileged user (as root, Wine ignores the read-only
# attribute and the kernel a folder's mode): as root, as the user nobody, from copies of the
# runner, the driver, its probe and the program in a folder of their own, wherever the checkout
# lies; as any other user, as that user.
#
#   run-user.sh DRIVER.exe ClipExport.exe
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 2 ]; then
  echo "usage: $0 DRIVER.exe ClipExport.exe" >&2
  exit 2
fi
cases=(read-only-file folder-unwritable)
if [ "$(id -u)" -ne 0 ]; then
  exec bash "$here/run.sh" "$1" "$2" "${cases[@]}"
fi

copies=$(mktemp -d "${TMPDIR:-/tmp}/clipexport-wine-user.XXXXXXXX") || exit 1
trap 'rm -rf "$copies"' EXIT
cp "$here/run.sh" "$here/rig.sh" "$copies/"
cp "$1" "$copies/driver.exe"
cp "$(dirname "$1")/probe.dll" "$copies/"
cp "$2" "$copies/ClipExport.exe"
mkdir "$copies/tmp"
chmod 755 "$copies"
chmod 644 "$copies"/*.exe "$copies"/*.dll "$copies"/*.sh
chown nobody:nogroup "$copies/tmp"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME="$copies/tmp" TMPDIR="$copies/tmp" \
  bash "$copies/run.sh" "$copies/driver.exe" "$copies/ClipExport.exe" "${cases[@]}"
