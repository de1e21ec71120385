#!/usr/bin/env bash
# make demo: builds the emulator and the monitor, mounts an emulated device
# that plays the demo scenario in real time, prints every event the library
# reports on it until the scenario ends, lists the calls it logged
# (pavrino-calls list) and unmounts, also on Ctrl-C or failure.
# make panel (demo.sh --panel): the same with the monitor serving its live
# panel and recording the calls, until Ctrl-C.
#   PAVRINO_DEMO_BUILD   build folder (default build)
#   PAVRINO_DEMO_SCENARIO  scenario to play (default tools/emulator/scenarios/demo.scn)
#   PAVRINO_PANEL_ADDR   where --panel serves ([ADDR:]PORT, default 127.0.0.1:8080)
#   PAVRINO_DEMO_DB      the call log to write (default: a temporary one, removed at the end;
#                        the user's own is $XDG_STATE_HOME/pavrino/calls.sqlite)
set -euo pipefail
panel=false
case "${1:-}" in
  --panel) panel=true ;;
  "") ;;
  *) echo "usage: demo.sh [--panel]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

. scripts/demo-tools.sh
build_demo_tools demo
scenario=${PAVRINO_DEMO_SCENARIO:-tools/emulator/scenarios/demo.scn}

# "FILE: 5 events, 6.301 s, 51 pages" -> 6.301
summary=$("$emu" --check "$scenario")
seconds=$(sed -E 's/.*, ([0-9.]+) s, .*/\1/' <<<"$summary")

mnt=$(mktemp -d /tmp/pavrino-demo.XXXXXX)
# The demo's calls go to a call log of its own, never the user's unless asked.
db=${PAVRINO_DEMO_DB:-$mnt.calls.sqlite}
since=$(date +%Y-%m-%dT%H:%M:%S)
emu_pid=
cleanup() {
  # A second Ctrl-C (or a stop sent to the whole group) must not cut the
  # cleanup short and leave a mount behind.
  trap - EXIT
  trap "" INT TERM
  if [ -n "$emu_pid" ]; then
    kill -TERM "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  if grep -qs " $mnt " /proc/mounts; then fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -u -z "$mnt" || true; fi
  rmdir "$mnt" 2>/dev/null || true
  rm -f "$mnt.log"
  [ -n "${PAVRINO_DEMO_DB:-}" ] || rm -f "$mnt.calls.sqlite" "$mnt.calls.sqlite-wal" "$mnt.calls.sqlite-shm"
}
# The calls of this run, as the call log has them.
list_calls() {
  echo
  echo "pavrino-calls --db $db list --since $since:"
  [ -n "${PAVRINO_DEMO_DB:-}" ] || echo "(a call log of this run only, removed at the end; PAVRINO_DEMO_DB=FILE keeps one)"
  "$calls" --db "$db" list --since "$since" || true
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM

"$emu" "$mnt" --scenario "$scenario" --realtime 2>"$mnt.log" &
emu_pid=$!
for _ in $(seq 100); do
  [ -e "$mnt/dev0" ] && break
  if ! kill -0 "$emu_pid" 2>/dev/null; then
    cat "$mnt.log" >&2
    echo "demo: the emulator did not start (FUSE needs /dev/fuse and the right to mount)" >&2
    emu_pid=
    exit 1
  fi
  sleep 0.1
done
[ -e "$mnt/dev0" ] || { echo "demo: the emulator did not mount $mnt within 10 s" >&2; exit 1; }

echo
echo "scenario $scenario ($seconds s):"
grep -v '^[[:space:]]*\(#\|$\)' "$scenario" | sed 's/^/  /'
echo
if $panel; then
  rec=$build/panel-recordings
  mkdir -p "$rec"
  echo "pavrino-monitor --serve ${PAVRINO_PANEL_ADDR:-127.0.0.1:8080} --record $rec --db $db $mnt/dev0"
  echo "(open the panel's URL below in a browser; the scenario plays once, Ctrl-C stops)"
  status=0
  # Ctrl-C is how this ends: the monitor stops, ends its calls, and the demo
  # unmounts as usual.
  trap ':' INT TERM
  "$monitor" --serve "${PAVRINO_PANEL_ADDR:-127.0.0.1:8080}" --record "$rec" --db "$db" "$mnt/dev0" || status=$?
  [ "$status" -eq 0 ] || { echo "demo: pavrino-monitor failed ($status)" >&2; exit 1; }
  list_calls
  exit 0
fi
echo "pavrino-monitor --db $db $mnt/dev0:"
# The line starts at the monitor's first poll and runs for the scenario's
# length; a little more lets the last events out. The calls still going on
# then are summed up as the monitor stops.
status=0
timeout --foreground -s TERM "$(awk -v s="$seconds" 'BEGIN { print s + 0.8 }')" "$monitor" --db "$db" "$mnt/dev0" 2>"$mnt.log" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ]; then
  cat "$mnt.log" >&2
  echo "demo: pavrino-monitor failed ($status)" >&2
  exit 1
fi
list_calls
echo
echo "demo: done (make panel shows the same lines in a browser)"
