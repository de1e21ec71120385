# Sourced by the panel's browser tests: a work folder $tmp (mnt/, rec/) that
# goes, with the monitor and the emulator, when the script ends, and
#   mount_emulator EMU SCENARIO DEVICES
# which mounts pavrino-emu playing SCENARIO in real time on $tmp/mnt and waits
# for its devices; exit 77 (skipped) where FUSE cannot mount, and
#   wait_panel_url SCHEME
# which waits for the monitor's "panel: SCHEME://..." line on $tmp/monitor.err
# and sets url. The script starts the monitor and sets monitor_pid.
tmp=$(mktemp -d /tmp/pavrino-panel.XXXXXX)
mkdir "$tmp/mnt" "$tmp/rec"
emu_pid= monitor_pid=
cleanup() {
  [ -n "$monitor_pid" ] && kill -TERM "$monitor_pid" 2>/dev/null && wait "$monitor_pid" 2>/dev/null || true
  [ -n "$emu_pid" ] && kill -TERM "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null || true
  grep -qs " $tmp/mnt " /proc/mounts && fusermount3 -u -z "$tmp/mnt" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mount_emulator() {
  "$1" "$tmp/mnt" --scenario "$2" --devices "$3" --realtime 2>"$tmp/emu.log" &
  emu_pid=$!
  local last=$tmp/mnt/dev$(($3 - 1))
  for _ in $(seq 100); do [ -e "$last" ] && break; sleep 0.1; done
  if [ ! -e "$last" ]; then
    cat "$tmp/emu.log"
    if grep -q "cannot mount" "$tmp/emu.log"; then echo "SKIPPED: FUSE cannot mount here"; exit 77; fi
    exit 1
  fi
}

wait_panel_url() {
  url=
  for _ in $(seq 100); do
    # The monitor may not have opened its file yet.
    url=$(sed -n "s/^panel: \\($1:.*\\)\$/\\1/p" "$tmp/monitor.err" 2>/dev/null || true)
    [ -n "$url" ] && return
    sleep 0.1
  done
  cat "$tmp/monitor.err"
  echo "the monitor printed no panel URL" >&2
  exit 1
}
