# Sourced by the Wine runners: a private Xvfb and a private 32-bit Wine prefix for one run,
# shared by the cases of that run, and the way to take both down again.
#
#   rig_start            sets rig_dir (a fresh temporary folder), DISPLAY and WINEPREFIX
#   rig_wine SECS ARG... runs a Windows program, killed after SECS seconds
#   rig_winpath PATH     the Windows name of a Linux path (through drive Z:)
#   rig_setting KEY NAME TYPE DATA
#                        sets a value in the prefix's registry, or exits the runner
#   rig_mount_small DIR KIB
#                        mounts a tmpfs of KIB KiB on DIR (root only), unmounted by rig_stop
#   rig_stop             stops everything rig_start started, by process id
#
# and what the runners of cases share:
#
#   rig_usage LEAST USAGE ARG...   exits with the usage line unless there are LEAST ARGs
#   rig_need_probe DRIVER          exits unless the probe lies beside DRIVER
#   rig_begin                      rig_start, with rig_stop however the runner ends
#   rig_want [CASE...]             the cases to run (none named: all)
#   rig_selected CASE              whether CASE is to run
#   rig_result CASE STATUS [WHY]   counts CASE as passed (status 0) or failed (for WHY)
#   rig_summary [LABEL]            the count of passed and failed cases; fails if any failed

rig_xvfb=''
rig_wineserver=''
rig_dir=''
rig_prefix=''
rig_mounts=()

rig_say() { echo "rig: $*" >&2; }

# Waits up to $1 seconds for the command after it to succeed.
rig_wait() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

rig_start() {
  rig_dir=$(mktemp -d "${TMPDIR:-/tmp}/clipexport-wine.XXXXXXXX") || return 1

  # A display of our own: Xvfb picks a free number and writes it once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
    3>"$rig_dir/display" >"$rig_dir/xvfb.log" 2>&1 &
  rig_xvfb=$!
  if ! rig_wait 30 test -s "$rig_dir/display"; then
    rig_say "Xvfb did not start:"
    cat "$rig_dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$rig_dir/display")"

  # Wine takes its language (the "Error" caption, system texts) and the encoding of file names
  # from the locale: English and UTF-8, whatever the caller has.
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  rig_prefix=$rig_dir/prefix
  export WINEPREFIX=$rig_prefix
  export WINEARCH=win32
  export WINEDEBUG=-all
  # No Mono or Gecko prompts, and no menu entries written into the user's home.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset WINESERVER WINELOADER

  local started=$SECONDS
  # One server for the whole run, kept up between cases (it would exit when idle otherwise).
  mkdir -p "$WINEPREFIX"
  wineserver -f -p >"$rig_dir/wineserver.log" 2>&1 &
  rig_wineserver=$!
  if ! timeout -k 10 180 wineboot -i >"$rig_dir/wineboot.log" 2>&1; then
    rig_say "wineboot failed:"
    cat "$rig_dir/wineboot.log" "$rig_dir/wineserver.log" >&2
    return 1
  fi
  rig_say "Wine prefix ready in $((SECONDS - started)) s on display $DISPLAY"
}

rig_wine() {
  local seconds=$1
  shift
  timeout -k 10 "$seconds" wine "$@"
}

rig_winpath() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

rig_setting() {
  if ! rig_wine 60 reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null 2>&1; then
    rig_say "cannot set $1\\$2"
    exit 1
  fi
}

rig_mount_small() {
  mkdir -p "$1" && mount -t tmpfs -o "size=${2}k,mode=1777" clipexport-small "$1" &&
    rig_mounts+=("$1")
}

rig_stop() {
  # Only the prefix made here: a caller's own WINEPREFIX is none of our business.
  if [ -n "$rig_prefix" ] && [ -d "$rig_prefix" ]; then
    WINEPREFIX=$rig_prefix timeout -k 5 30 wineserver -k >/dev/null 2>&1
  fi
  local pid
  for pid in $rig_wineserver $rig_xvfb; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      rig_wait 10 eval "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
  rig_wineserver='' rig_xvfb='' rig_prefix=''
  local mount
  for mount in "${rig_mounts[@]}"; do
    umount "$mount" 2>/dev/null || umount -l "$mount"
  done
  rig_mounts=()
  if [ -n "$rig_dir" ] && [ -z "${CLIPEXPORT_KEEP_RIG:-}" ]; then
    rm -rf "$rig_dir"
  fi
}

rig_usage() {
  local least=$1 usage=$2
  shift 2
  if [ $# -lt "$least" ]; then
    echo "usage: $0 $usage" >&2
    exit 2
  fi
}

rig_need_probe() {
  if [ ! -f "$(dirname "$1")/probe.dll" ]; then
    echo "$0: probe.dll is missing beside $1" >&2
    exit 2
  fi
}

rig_begin() {
  trap rig_stop EXIT
  trap 'exit 143' TERM INT HUP
  rig_start || exit 1
}

rig_wanted=()
rig_passed=0
rig_failed=()

rig_want() {
  rig_wanted=("$@")
}

rig_selected() {
  [ ${#rig_wanted[@]} -eq 0 ] || printf '%s\n' "${rig_wanted[@]}" | grep -qxF -- "$1"
}

rig_result() {
  if [ "$2" -eq 0 ]; then
    rig_passed=$((rig_passed + 1))
  else
    echo "--- $1 ${3:-FAILED (exit $2)}"
    rig_failed+=("$1")
  fi
}

rig_summary() {
  echo "=== ${1:+$1: }$rig_passed passed, ${#rig_failed[@]} failed${rig_failed:+: ${rig_failed[*]}}"
  [ ${#rig_failed[@]} -eq 0 ]
}
