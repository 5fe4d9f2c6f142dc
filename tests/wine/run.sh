#!/usr/bin/env bash
# Runs the export cases against the real exe under Wine, all in one private Wine prefix on a
# private Xvfb:
#
#   run.sh DRIVER.exe HOST.exe [CASE...]
#
# Each case is a driver script (see driver.cpp) run in a folder of its own; without CASE names
# every case runs. Everything started here is stopped by process id (and the prefix's
# wineserver with -k) on the way out. Exit code 0 when every case passed.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 DRIVER.exe HOST.exe [CASE...]" >&2
  exit 2
fi
driver=$(realpath "$1")
host=$(realpath "$2")
shift 2
wanted=("$@")

if [ ! -f "$(dirname "$driver")/probe.dll" ]; then
  echo "$0: probe.dll is missing beside $driver" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/wine/rig.sh
source "$here/rig.sh"

trap rig_stop EXIT
trap 'exit 143' TERM INT HUP
rig_start || exit 1

# The failure display's caption, the application title: the exe's name up to its first ".",
# all but the first character in lower case.
title=$(basename "$host")
title=${title%%.*}
rest=${title:1}
title=${title:0:1}${rest,,}

data=$rig_dir/data
mkdir -p "$data"

# Fixtures. The HTML block starts with the format's description lines (the program reads none
# of its offsets), and the binary one holds every byte value, so any conversion would show.
printf '%s' '{\rtf1\ansi\deff0{\fonttbl{\f0 Arial;}}\f0 Exported \b bold\b0 text.\par}' \
  >"$data/short.rtf"
printf '%s\r\n' 'Version:0.9' 'StartHTML:0000000105' 'EndHTML:0000000211' \
  'StartFragment:0000000141' 'EndFragment:0000000175' \
  '<html><body>' '<!--StartFragment--><p>caf&eacute; &amp; <b>tea</b></p><!--EndFragment-->' \
  '</body></html>' >"$data/page.html"
all_bytes=$(printf '\\%03o' $(seq 0 255))
printf "$all_bytes" >"$data/bytes.bin"
for _ in $(seq 4096); do cat "$data/bytes.bin"; done >"$data/big.qzf"
printf '\x00\xff\r\n' >>"$data/big.qzf"
printf 'an earlier export, longer than the short one that replaces it: %0300d\n' 0 \
  >"$data/earlier.rtf"
printf '%s' '{\rtf1 second copy}' >"$data/second.rtf"
: >"$data/empty.bin"

failed=()
passed=0

# run_case NAME: the driver script comes on standard input.
run_case() {
  local name=$1
  if [ ${#wanted[@]} -gt 0 ] && ! printf '%s\n' "${wanted[@]}" | grep -qx "$name"; then
    cat >/dev/null
    return
  fi
  local dir=$rig_dir/cases/$name
  mkdir -p "$dir"
  local script
  script=$(cat)
  script=${script//@HOST@/"'$(rig_winpath "$host")'"}
  script=${script//@DATA@/"$(rig_winpath "$data")"}
  script=${script//@DIR@/"'$(rig_winpath "$dir")'"}
  script=${script//@TITLE@/"'$title'"}
  # A box that comes at all comes within a few seconds; 30 leaves room for a slow machine.
  printf '# %s\ntimeout 30\n%s\n' "$name" "$script" >"$dir/script"
  # Files a case expects to find beside the program.
  if [ -n "${seed:-}" ]; then
    cp "$data/$seed" "$dir/${seed_as:-$seed}"
  fi
  echo "--- $name"
  local status
  (cd "$dir" && rig_wine 240 "$driver" "$(rig_winpath "$dir/script")")
  status=$?
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    echo "--- $name FAILED (driver exit $status)"
    failed+=("$name")
  fi
  seed='' seed_as=''
}

# The three targets, each byte for byte: one block of exactly its content, two whose reported
# size runs past the content (the tail must be saved too). The RTF export replaces a longer
# file. The success box comes only once the file and the clipboard are free again.
while IFS='|' read -r format file source size; do
  [ "$size" = - ] && size=''
  seed=$([ "$file" = Clipboard.rtf ] && echo earlier.rtf) seed_as=$file \
    run_case "export-${file##*.}" <<EOF
clear
put '$format' '@DATA@\\$source' $size
start @DIR@ @HOST@ '$format' $file
expect-box Error information '$file is saved!'
clipboard-free
file-free $file
dismiss
exit 0
same $file '@DATA@\\$source' $size
EOF
done <<'EOF'
Rich Text Format|Clipboard.rtf|short.rtf|-
HTML Format|Clipboard.html|page.html|+4096
Quzelle Format|Clipboard.qzf|big.qzf|+13
EOF

# A format whose owner never renders it gives a null handle: an empty file (replacing an
# earlier one) and the success box. (A block of no bytes can't be offered under Wine at all:
# its SetClipboardData refuses a zero-sized GMEM_MOVEABLE block.)
seed=earlier.rtf seed_as=Clipboard.qzf run_case null-handle <<'EOF'
clear
put 'HTML Format' '@DATA@\page.html'
put-delayed 'Quzelle Format'
start @DIR@ @HOST@ 'Quzelle Format' Clipboard.qzf
expect-box Error information 'Clipboard.qzf is saved!'
dismiss
exit 0
same Clipboard.qzf '@DATA@\empty.bin'
EOF

# An absent format is reported and touches no file: an earlier export stays as it was, and no
# file appears where there was none. Also with nothing on the clipboard at all.
seed=earlier.rtf seed_as=Clipboard.rtf run_case absent-format <<'EOF'
clear
put 'HTML Format' '@DATA@\page.html'
start @DIR@ @HOST@ 'Rich Text Format' Clipboard.rtf 'Quzelle Format' Clipboard.qzf
expect-box Error error 'Clipboard does not contain Rich Text Format'
dismiss
expect-box Error error 'Clipboard does not contain Quzelle Format'
dismiss
exit 0
same Clipboard.rtf '@DATA@\earlier.rtf'
absent Clipboard.qzf
absent Clipboard.html
EOF

run_case empty-clipboard <<'EOF'
clear
start @DIR@ @HOST@ 'HTML Format' Clipboard.html
expect-box Error error 'Clipboard does not contain HTML Format'
dismiss
exit 0
absent Clipboard.html
EOF

# Another program holds the clipboard: the failure shows under the title and creates no file;
# once the clipboard is free, the next export of the same process works.
run_case clipboard-held <<'EOF'
clear
put 'Rich Text Format' '@DATA@\short.rtf'
hold-clipboard
start @DIR@ @HOST@ 'Rich Text Format' Clipboard.rtf 'Rich Text Format' Clipboard.rtf
expect-box @TITLE@ error 'Cannot open clipboard: {error:access-denied}.'
absent Clipboard.rtf
release-clipboard
dismiss
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
exit 0
same Clipboard.rtf '@DATA@\short.rtf'
EOF

# The file is held open with no sharing: the failure names its full path (in a folder whose
# name needs quoting and UTF-16), the held file keeps its bytes, the clipboard is not left
# open, and once the file is free the next export works.
seed=earlier.rtf seed_as=Clipboard.rtf run_case 'file-held ü' <<'EOF'
clear
put 'Rich Text Format' '@DATA@\short.rtf' +7
hold-file Clipboard.rtf
start @DIR@ @HOST@ 'Rich Text Format' Clipboard.rtf 'Rich Text Format' Clipboard.rtf
expect-box @TITLE@ error 'Cannot create file "{dir}\Clipboard.rtf". {error:sharing-violation}.'
clipboard-free
release-file Clipboard.rtf
same Clipboard.rtf '@DATA@\earlier.rtf'
dismiss
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
exit 0
same Clipboard.rtf '@DATA@\short.rtf' +7
EOF

# The same export again replaces the file with what the clipboard holds now; once the format
# is gone, the file of the export before stays.
run_case repeated <<'EOF'
clear
put 'Rich Text Format' '@DATA@\short.rtf'
start @DIR@ @HOST@ 'Rich Text Format' Clipboard.rtf 'Rich Text Format' Clipboard.rtf 'Rich Text Format' Clipboard.rtf
expect-box Error information 'Clipboard.rtf is saved!'
same Clipboard.rtf '@DATA@\short.rtf'
clear
put 'Rich Text Format' '@DATA@\second.rtf' +5
dismiss
expect-box Error information 'Clipboard.rtf is saved!'
same Clipboard.rtf '@DATA@\second.rtf' +5
clear
dismiss
expect-box Error error 'Clipboard does not contain Rich Text Format'
dismiss
exit 0
same Clipboard.rtf '@DATA@\second.rtf' +5
EOF

echo "=== $passed passed, ${#failed[@]} failed${failed:+: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
