#!/usr/bin/env bash
# Runs the export cases against the real ClipExport.exe under Wine, all in one private Wine
# prefix on a private Xvfb:
#
#   run.sh DRIVER.exe ClipExport.exe [CASE...]
#
# The cases come in groups. A group is one driver script (see driver.cpp): it starts the exe
# once in a folder of the group's own, runs its cases one after another by clicking the
# dialog's buttons, and closes the dialog. Each case sets up the files and the clipboard it
# starts from, so any of them can run alone. Without CASE names every case runs. Everything
# started here is stopped by process id (and the prefix's wineserver with -k) on the way out.
# Exit code 0 when every case passed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/wine/rig.sh
source "$here/rig.sh"

rig_usage 2 'DRIVER.exe ClipExport.exe [CASE...]' "$@"
driver=$(realpath "$1")
exe=$(realpath "$2")
shift 2
rig_want "$@"
rig_need_probe "$driver"
rig_begin

# With no window manager on the display, Wine waits two seconds for one whenever it hides a
# window it leaves to the manager (every box, the dialog at the end). The export cases need
# none: with Managed=N Wine places and activates every window itself.
rig_setting 'HKCU\Software\Wine\X11 Driver' Managed REG_SZ N

# ClipExport.exe's application title, the caption of its failure display.
title=Clipexport
rtf_button='Paste RTF to File (Clipboard.rtf)'
html_button='Paste HTML to File (Clipboard.html)'
qzf_button='Paste QZF to File (Clipboard.qzf)'

data=$rig_dir/data
mkdir -p "$data" "$rig_dir/scripts"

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
# 4096 copies of it, sixteen of sixteen of sixteen.
cp "$data/bytes.bin" "$data/big.qzf"
for _ in 1 2 3; do
  for _ in $(seq 16); do cat "$data/big.qzf"; done >"$data/big.tmp"
  mv "$data/big.tmp" "$data/big.qzf"
done
printf '\x00\xff\r\n' >>"$data/big.qzf"
printf 'an earlier export, longer than the short one that replaces it: %0300d\n' 0 \
  >"$data/earlier.rtf"
printf '%s' '{\rtf1 second copy}' >"$data/second.rtf"
: >"$data/empty.bin"

group_cases=()
group_script=''

# add_case NAME: the case's commands come on standard input; they join the group being built.
add_case() {
  local name=$1 body
  body=$(cat)
  rig_selected "$name" || return 0
  group_cases+=("$name")
  group_script+="case '$name'"$'\n'"$body"$'\n'end$'\n'
}

# run_group FOLDER: the exe started once in FOLDER (under cases/, a path if need be) runs the
# cases added since the last group.
run_group() {
  local folder=$1
  local cases=("${group_cases[@]}") body=$group_script
  group_cases=() group_script=''
  [ ${#cases[@]} -gt 0 ] || return 0
  local dir=$rig_dir/cases/$folder
  local script=$rig_dir/scripts/${folder//\//-}
  mkdir -p "$dir"
  # A box that comes at all comes within a few seconds; 30 leaves room for a slow machine.
  body="timeout 30
start @DIR@ @EXE@
expect-window TForm 'Save the clipboard to a file'
$body
close
exit 0"
  body=${body//@EXE@/"'$(rig_winpath "$exe")'"}
  body=${body//@DATA@/"$(rig_winpath "$data")"}
  body=${body//@DIR@/"'$(rig_winpath "$dir")'"}
  body=${body//@TITLE@/"'$title'"}
  printf '# the group in %s\n%s\n' "$folder" "$body" >"$script"
  echo "=== group in $folder: ${cases[*]}"
  local status
  # The driver's lines end in CR LF, as a Windows console program's do.
  (cd "$dir" && rig_wine 300 "$driver" "$(rig_winpath "$script")") | tr -d '\r' |
    tee "$script.log"
  status=${PIPESTATUS[0]}
  local name first=''
  for name in "${cases[@]}"; do
    if grep -qxF -- "--- $name passed" "$script.log"; then
      rig_result "$name" 0
    elif [ -z "$first" ]; then
      first=$name
      rig_result "$name" "$((status == 0 ? 1 : status))"
    else
      rig_result "$name" 1 "not run: $first failed before it in the same program"
    fi
  done
  # Every case held, but the program did not close as it should.
  if [ "$status" -ne 0 ] && [ -z "$first" ]; then
    rig_result "closing the dialog in $folder" "$status"
  fi
}

# The three targets, each byte for byte: one block of exactly its content, two whose reported
# size runs past the content (the tail must be saved too). The RTF export replaces a longer
# file. The success box comes only once the file and the clipboard are free again.
while IFS='|' read -r format file source size button; do
  [ "$size" = - ] && size=''
  if [ "$file" = Clipboard.rtf ]; then
    before="copy '@DATA@\\earlier.rtf' $file"
  else
    before="remove $file"
  fi
  add_case "export-${file##*.}" <<EOF
$before
clear
put '$format' '@DATA@\\$source' $size
click '$button'
expect-box Error information '$file is saved!'
clipboard-free
file-free $file
dismiss
same $file '@DATA@\\$source' $size
EOF
done <<EOF
Rich Text Format|Clipboard.rtf|short.rtf|-|$rtf_button
HTML Format|Clipboard.html|page.html|+4096|$html_button
Quzelle Format|Clipboard.qzf|big.qzf|+13|$qzf_button
EOF

# A format whose owner never renders it gives a null handle: an empty file (replacing an
# earlier one) and the success box. (A block of no bytes can't be offered under Wine at all:
# its SetClipboardData refuses a zero-sized GMEM_MOVEABLE block.)
add_case null-handle <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.qzf
clear
put 'HTML Format' '@DATA@\\page.html'
put-delayed 'Quzelle Format'
click '$qzf_button'
expect-box Error information 'Clipboard.qzf is saved!'
dismiss
same Clipboard.qzf '@DATA@\\empty.bin'
EOF

# The same export again replaces the file with what the clipboard holds now; once the format
# is gone, the file of the export before stays.
add_case repeated <<EOF
remove Clipboard.rtf
clear
put 'Rich Text Format' '@DATA@\\short.rtf'
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
same Clipboard.rtf '@DATA@\\short.rtf'
clear
put 'Rich Text Format' '@DATA@\\second.rtf' +5
dismiss
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
same Clipboard.rtf '@DATA@\\second.rtf' +5
clear
dismiss
click '$rtf_button'
expect-box Error error 'Clipboard does not contain Rich Text Format'
dismiss
same Clipboard.rtf '@DATA@\\second.rtf' +5
EOF

run_group exports

# An absent format is reported and touches no file: an earlier export stays as it was, and no
# file appears where there was none. Also with nothing on the clipboard at all.
add_case absent-format <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
remove Clipboard.qzf
remove Clipboard.html
clear
put 'HTML Format' '@DATA@\\page.html'
click '$rtf_button'
expect-box Error error 'Clipboard does not contain Rich Text Format'
dismiss
click '$qzf_button'
expect-box Error error 'Clipboard does not contain Quzelle Format'
dismiss
same Clipboard.rtf '@DATA@\\earlier.rtf'
absent Clipboard.qzf
absent Clipboard.html
EOF

add_case empty-clipboard <<EOF
remove Clipboard.html
clear
click '$html_button'
expect-box Error error 'Clipboard does not contain HTML Format'
dismiss
absent Clipboard.html
EOF

run_group absent

# The failures, in a folder whose name needs quoting and UTF-16. Another program holds the
# clipboard: the failure shows under the title and creates no file; once the clipboard is
# free, the next export of the same process works.
add_case clipboard-held <<EOF
remove Clipboard.rtf
clear
put 'Rich Text Format' '@DATA@\\short.rtf'
hold-clipboard
click '$rtf_button'
expect-box @TITLE@ error 'Cannot open clipboard: {error:access-denied}.'
absent Clipboard.rtf
release-clipboard
dismiss
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf'
EOF

# The file is held open with no sharing: the failure names its full path, the held file keeps
# its bytes, the clipboard is not left open, and once the file is free the next export works.
add_case 'file-held ü' <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
clear
put 'Rich Text Format' '@DATA@\\short.rtf' +7
hold-file Clipboard.rtf
click '$rtf_button'
expect-box @TITLE@ error 'Cannot create file "{dir}\\Clipboard.rtf". {error:sharing-violation}.'
clipboard-free
release-file Clipboard.rtf
same Clipboard.rtf '@DATA@\\earlier.rtf'
dismiss
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf' +7
EOF

# An owner that renders on request but never answers: the program gives up after the system's
# bound of 30 s (the driver waits longer for the box), repainting meanwhile; what comes in during
# the wait (a posted click, keys that would press the focused button or the box's OK) starts no
# second export and dismisses no box. It says what happened, keeps the earlier file and frees
# the clipboard, and its next export works.
add_case owner-never-renders <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.qzf
remove Clipboard.html
clear
put-hanging 'Quzelle Format'
put 'HTML Format' '@DATA@\\page.html'
click '$qzf_button'
await-render
repaints
post-click '$html_button'
press return
press space
timeout 60
expect-box @TITLE@ error 'Cannot get clipboard data: the program holding the clipboard stopped answering.'
timeout 30
same Clipboard.qzf '@DATA@\\earlier.rtf'
clipboard-free
dismiss
absent Clipboard.html
clear
put 'Quzelle Format' '@DATA@\\bytes.bin'
click '$qzf_button'
expect-box Error information 'Clipboard.qzf is saved!'
dismiss
same Clipboard.qzf '@DATA@\\bytes.bin'
EOF

# An owner that takes a few seconds to render is waited for, and asked once: the file is whole.
add_case owner-renders-late <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
clear
put-rendered 'Rich Text Format' '@DATA@\\short.rtf' 3
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf'
renders 1
EOF

# An owner that goes away when asked to render leaves no data: that is said, and the earlier file
# stays.
add_case owner-quits-mid-render <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.html
clear
put-quitting 'HTML Format'
click '$html_button'
expect-box @TITLE@ error 'Cannot get clipboard data: the program holding the clipboard quit during the transfer.'
clipboard-free
dismiss
same Clipboard.html '@DATA@\\earlier.rtf'
EOF

# An earlier file with the attribute $1 (the driver's command that sets it) is refused, as a
# create with normal attributes refuses one, and stays as it was.
refused_earlier() {
  cat <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
$1 Clipboard.rtf
stamp Clipboard.rtf
clear
put 'Rich Text Format' '@DATA@\\short.rtf'
click '$rtf_button'
expect-box @TITLE@ error 'Cannot create file "{dir}\\Clipboard.rtf". {error:access-denied}.'
clipboard-free
dismiss
unchanged Clipboard.rtf
plain Clipboard.rtf
EOF
}

add_case hidden-file <<EOF
$(refused_earlier hidden)
EOF

# An owner that put its data on the clipboard at copy time and then takes no messages (busy) is
# not asked to render: its data is saved at once, as the system's own call gives it. (Asked and
# waited for, it would be reported as not answering after 30 s.)
add_case owner-busy-with-data <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
clear
put-busy 'Rich Text Format' '@DATA@\\short.rtf'
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf'
clear
EOF

run_group 'failures ü'

# A failed export keeps the earlier file as it was: its bytes, its time, its owner and access,
# and no other name is left in its folder or in the user's temporary folder. A full disk (a
# 4 MiB folder, an 8 MiB block) meets the file beside a plain earlier one, a new name, and the
# earlier file itself where it is rewritten in place (a second hard link keeps it there), whose
# room is claimed before its first byte changes; a block that fits then goes in place through
# both names.
add_case full-disk-replaced <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.qzf
stamp Clipboard.qzf
stamp-temp
clear
put 'Quzelle Format' '@DATA@\\bytes.bin' 8388608
click '$qzf_button'
expect-box @TITLE@ error 'Stream write error.'
clipboard-free
dismiss
unchanged Clipboard.qzf
only Clipboard.qzf x
temp-unchanged
remove Clipboard.qzf
EOF
add_case full-disk-new-name <<EOF
remove Clipboard.html
stamp-temp
clear
put 'HTML Format' '@DATA@\\bytes.bin' 8388608
click '$html_button'
expect-box @TITLE@ error 'Stream write error.'
clipboard-free
dismiss
absent Clipboard.html
only x
temp-unchanged
EOF
add_case full-disk-in-place <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
link Clipboard.rtf linked.rtf
stamp Clipboard.rtf
stamp linked.rtf
stamp-temp
clear
put 'Rich Text Format' '@DATA@\\bytes.bin' 8388608
click '$rtf_button'
expect-box @TITLE@ error 'Stream write error.'
dismiss
unchanged Clipboard.rtf
unchanged linked.rtf
only Clipboard.rtf linked.rtf x
temp-unchanged
clear
put 'Rich Text Format' '@DATA@\\short.rtf' +5
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf' +5
same linked.rtf '@DATA@\\short.rtf' +5
only Clipboard.rtf linked.rtf x
remove Clipboard.rtf
remove linked.rtf
EOF
if [ "$(id -u)" -eq 0 ]; then
  if rig_mount_small "$rig_dir/cases/small disk" 4096; then
    # A name the folder keeps throughout, so that it is never empty.
    : >"$rig_dir/cases/small disk/x"
    run_group 'small disk'
  else
    rig_result 'a 4 MiB folder' 1 'cannot mount a tmpfs'
  fi
elif [ ${#group_cases[@]} -gt 0 ]; then
  echo "=== the full-disk cases need root to mount a 4 MiB folder: not run"
  group_cases=() group_script=''
fi

# A new name filling a disk while its folder is renamed: the file made under that name goes from
# where the folder went, not only from the name it was made under. (A folder of its own on the
# disk, which can be renamed where the disk's own folder cannot.)
add_case full-disk-folder-renamed <<EOF
remove Clipboard.html
stamp-temp
clear
put 'HTML Format' '@DATA@\\bytes.bin' 134217728
click '$html_button'
await-more
pause
present Clipboard.html
unix-move {dir} '{dir} moved'
resume
expect-box @TITLE@ error 'Stream write error.'
clipboard-free
dismiss
unix-move '{dir} moved' {dir}
only
temp-unchanged
EOF
if [ "$(id -u)" -eq 0 ]; then
  if rig_selected full-disk-folder-renamed; then
    if rig_mount_small "$rig_dir/cases/disk" 65536; then
      run_group 'disk/folder'
    else
      rig_result 'a 64 MiB disk' 1 'cannot mount a tmpfs'
    fi
  fi
elif [ ${#group_cases[@]} -gt 0 ]; then
  echo "=== full-disk-folder-renamed needs root to mount a 64 MiB disk: not run"
  group_cases=() group_script=''
fi

# The program killed mid-export, over an earlier file and where there was none: neither the file
# beside the earlier one nor the new name outlives it.
add_case killed-mid-export <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.qzf
remove Clipboard.html
remove Clipboard.rtf
stamp Clipboard.qzf
stamp-temp
clear
put 'Quzelle Format' '@DATA@\\bytes.bin' 209715200
put 'HTML Format' '@DATA@\\bytes.bin' 209715200
click '$qzf_button'
await-more Clipboard.qzf
kill
clipboard-free
only Clipboard.qzf
unchanged Clipboard.qzf
start @DIR@ @EXE@
expect-window TForm 'Save the clipboard to a file'
click '$html_button'
await-more Clipboard.qzf
kill
only Clipboard.qzf
unchanged Clipboard.qzf
temp-unchanged
start @DIR@ @EXE@
expect-window TForm 'Save the clipboard to a file'
EOF

# Where the system refuses to rename over the earlier file (another program has it open for its
# attributes, sharing no deletion), the earlier file is rewritten in place, whole.
add_case replacement-refused <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
remove Clipboard.qzf
clear
put 'Rich Text Format' '@DATA@\\short.rtf' +3
hold-file-shared Clipboard.rtf
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
release-file Clipboard.rtf
same Clipboard.rtf '@DATA@\\short.rtf' +3
only Clipboard.rtf
EOF

# A block the program has no room for (its address space taken but for small pieces): "Out of
# memory.", the earlier file as it was, and no file where there was none, never an empty one
# reported as saved. With the room back, the same block is saved.
add_case block-out-of-reach <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.qzf
remove Clipboard.html
remove Clipboard.rtf
stamp Clipboard.qzf
stamp-temp
clear
put 'Quzelle Format' '@DATA@\\bytes.bin' 16777216
put 'HTML Format' '@DATA@\\bytes.bin' 16777216
squeeze-memory
click '$qzf_button'
expect-box @TITLE@ error 'Out of memory.'
dismiss
click '$html_button'
expect-box @TITLE@ error 'Out of memory.'
dismiss
release-memory
clipboard-free
unchanged Clipboard.qzf
only Clipboard.qzf
temp-unchanged
click '$qzf_button'
expect-box Error information 'Clipboard.qzf is saved!'
dismiss
same Clipboard.qzf '@DATA@\\bytes.bin' 16777216
EOF
run_group 'killed, refused, out of memory'

# The program's folder taken away by another program (only a Linux one can take it under Wine:
# the system lets no Windows program move or remove a folder a process works in). Before the
# click, the export says what the create said and makes nothing: no folder again, the earlier
# file as it was where the folder went; in the folder made again, the next export works.
add_case folder-removed-before-export <<EOF
remove Clipboard.rtf
stamp-temp
clear
put 'Rich Text Format' '@DATA@\\short.rtf'
unix-remove {dir}
click '$rtf_button'
expect-box @TITLE@ error 'Cannot create file "{dir}\\Clipboard.rtf". {error:path-not-found}.'
clipboard-free
dismiss
absent {dir}
temp-unchanged
make-folder {dir}
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf'
only Clipboard.rtf
remove Clipboard.rtf
EOF
add_case folder-renamed-before-export <<EOF
copy '@DATA@\\earlier.rtf' Clipboard.rtf
stamp Clipboard.rtf
stamp-temp
clear
put 'Rich Text Format' '@DATA@\\short.rtf'
unix-move {dir} '{dir} moved'
click '$rtf_button'
expect-box @TITLE@ error 'Cannot create file "{dir}\\Clipboard.rtf". {error:path-not-found}.'
clipboard-free
dismiss
absent {dir}
unix-move '{dir} moved' {dir}
unchanged Clipboard.rtf
only Clipboard.rtf
temp-unchanged
remove Clipboard.rtf
EOF

# The same while the block is being written (the program stopped mid-write while it happens),
# over a plain earlier file, to a new name, and into an earlier file rewritten in place (a second
# hard link keeps it there). A renamed folder keeps the earlier file whole where nothing could
# take its place, the new block where the file itself was written, and no other name; a removed
# one takes the file with it, and that is said: never "saved" with no file. (An export done before
# the pause would show as "saved" where these expect a failure.)
while IFS='|' read -r road fault format file button box; do
  linked=linked.${file##*.}
  case $road in
  replaced) before="copy '@DATA@\\earlier.rtf' $file"$'\n'"stamp $file" known=$file kept=$file ;;
  new-name) before="remove $file" known='' kept=$file ;;
  in-place)
    before="copy '@DATA@\\earlier.rtf' $file"$'\n'"link $file $linked"$'\n'"stamp $file"
    known="$file $linked" kept=$known
    ;;
  esac
  # Under way: the file beside the earlier one or the new name is there, or the earlier file
  # rewritten in place has its room claimed.
  started="await-more $known"
  [ "$road" = in-place ] && started="await-resized $file"
  if [ "$fault" = renamed ]; then
    take="unix-move {dir} '{dir} moved'"
    back="unix-move '{dir} moved' {dir}"
  else
    take="unix-remove {dir}"
    back="absent {dir}"$'\n'"make-folder {dir}"
  fi
  check=''
  if [ "$box" = saved ]; then
    expect="expect-box Error information '$file is saved!'"
    for name in $kept; do check+="same $name '@DATA@\\bytes.bin' 209715200"$'\n'; done
  else
    expect="expect-box @TITLE@ error 'Stream write error.'"
  fi
  if [ "$fault" = renamed ]; then
    [ "$road" = replaced ] && check="unchanged $file"$'\n'
    check+="only $kept"
  fi
  add_case "folder-$fault-mid-export-$road" <<EOF
$before
stamp-temp
clear
put '$format' '@DATA@\\bytes.bin' 209715200
click '$button'
$started
pause
$take
resume
$expect
clipboard-free
dismiss
$back
$check
temp-unchanged
remove $file
remove $linked
EOF
done <<EOF
replaced|renamed|Quzelle Format|Clipboard.qzf|$qzf_button|failed
replaced|removed|Quzelle Format|Clipboard.qzf|$qzf_button|failed
new-name|renamed|HTML Format|Clipboard.html|$html_button|saved
new-name|removed|HTML Format|Clipboard.html|$html_button|failed
in-place|renamed|Rich Text Format|Clipboard.rtf|$rtf_button|saved
in-place|removed|Rich Text Format|Clipboard.rtf|$rtf_button|failed
EOF
run_group 'taken away ü'

# As an unprivileged user (run-user.sh), for whom a read-only file and a folder's mode hold: the
# same refusals as a truncating create gives, the earlier file untouched; a file the user may
# write in a folder the user may not is rewritten in place.
if [ "$(id -u)" -ne 0 ]; then
  add_case read-only-file <<EOF
$(refused_earlier read-only)
only Clipboard.rtf
EOF
  run_group 'as a user'

  add_case folder-unwritable <<EOF
stamp-temp
clear
put 'HTML Format' '@DATA@\\page.html'
put 'Rich Text Format' '@DATA@\\short.rtf' +2
click '$html_button'
expect-box @TITLE@ error 'Cannot create file "{dir}\\Clipboard.html". {error:access-denied}.'
clipboard-free
dismiss
absent Clipboard.html
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf' +2
only Clipboard.rtf
temp-unchanged
EOF
  if rig_selected folder-unwritable; then
    locked=$rig_dir/cases/locked
    mkdir -p "$locked"
    cp "$data/earlier.rtf" "$locked/Clipboard.rtf"
    chmod 555 "$locked"
    run_group locked
    chmod 755 "$locked"
  fi
fi

# A file that a new one would not match is rewritten in place: one of another mode keeps its
# mode and its inode, and a symbolic link (which Wine shows as the file it leads to) stays a
# link, the file it leads to rewritten.
add_case in-place-mode <<EOF
clear
put 'HTML Format' '@DATA@\\page.html'
click '$html_button'
expect-box Error information 'Clipboard.html is saved!'
dismiss
same Clipboard.html '@DATA@\\page.html'
EOF
add_case in-place-link <<EOF
clear
put 'Rich Text Format' '@DATA@\\short.rtf'
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
dismiss
same Clipboard.rtf '@DATA@\\short.rtf'
same target.rtf '@DATA@\\short.rtf'
EOF
kept=$rig_dir/cases/kept
mkdir -p "$kept"
cp "$data/earlier.rtf" "$kept/Clipboard.html"
chmod 640 "$kept/Clipboard.html"
before=$(stat -c '%a %i' "$kept/Clipboard.html")
cp "$data/earlier.rtf" "$kept/target.rtf"
ln -s target.rtf "$kept/Clipboard.rtf"
run_group kept
if rig_selected in-place-link; then
  if [ -L "$kept/Clipboard.rtf" ]; then
    rig_result 'in-place-link: still a link' 0
  else
    rig_result 'in-place-link: still a link' 1 'Clipboard.rtf is no longer a symbolic link'
  fi
fi
if rig_selected in-place-mode; then
  after=$(stat -c '%a %i' "$kept/Clipboard.html")
  if [ "$after" = "$before" ]; then
    rig_result 'in-place-mode: mode and inode' 0
  else
    rig_result 'in-place-mode: mode and inode' 1 "mode and inode $before before, $after after"
  fi
fi
# Automation presses a button by posting BM_CLICK, past the disabled dialog, while a box shows:
# no second export starts inside the first one's box, whichever box it is (the posted dismiss
# comes after the clicks, so they have been handled while the box showed). Afterwards the
# dialog takes clicks again.
add_case click-posted-while-a-box-shows <<EOF
remove Clipboard.rtf
remove Clipboard.html
remove Clipboard.qzf
clear
put 'Rich Text Format' '@DATA@\\short.rtf'
put 'HTML Format' '@DATA@\\page.html'
put 'Quzelle Format' '@DATA@\\bytes.bin'
click '$rtf_button'
expect-box Error information 'Clipboard.rtf is saved!'
post-click '$html_button'
post-click '$qzf_button'
dismiss
absent Clipboard.html
absent Clipboard.qzf
hold-file Clipboard.rtf
click '$rtf_button'
expect-box @TITLE@ error 'Cannot create file "{dir}\\Clipboard.rtf". {error:sharing-violation}.'
post-click '$html_button'
post-click '$rtf_button'
dismiss
release-file Clipboard.rtf
absent Clipboard.html
same Clipboard.rtf '@DATA@\\short.rtf'
click '$html_button'
expect-box Error information 'Clipboard.html is saved!'
dismiss
same Clipboard.html '@DATA@\\page.html'
EOF
run_group automation

rig_summary
