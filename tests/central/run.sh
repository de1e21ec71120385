#!/usr/bin/env bash
# The central view end to end: one mosquitto on a free loopback port, three
# emulated hosts (three pavrino-emu mounts, each played to its own
# pavrino-monitor --mqtt under a host name of its own) and one central
# pavrino-monitor --subscribe serving its panel on the loopback; then
# central_test.mjs (puppeteer-core driving headless Chromium) checks the 24
# lines, the calls and a host killed with SIGKILL shown offline by its will.
#   run.sh PAVRINO_EMU PAVRINO_MONITOR WORK_DIR
# WORK_DIR receives node_modules (as tests/panel/run.sh installs them) and
# the screenshots. Exit 77 (skipped) where FUSE cannot mount or mosquitto
# is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
emu=$1 monitor=$2 work=$3
mkdir -p "$work"

if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then echo "SKIPPED: /dev/fuse is not available"; exit 77; fi
command -v mosquitto >/dev/null || { echo "SKIPPED: mosquitto is not installed (scripts/install-deps.sh)"; exit 77; }
chromium=${PAVRINO_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "no chromium on PATH (scripts/install-deps.sh installs it; or set PAVRINO_CHROMIUM)" >&2; exit 1; }
bash "$here/../panel/run.sh" --install "$work"

tmp=$(mktemp -d /tmp/pavrino-central.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for m in "$tmp"/mnt-*; do
    grep -qs " $m " /proc/mounts && fusermount3 -u -z "$m" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A free loopback port: bound and let go by the kernel's choice.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{ echo "listener $port 127.0.0.1"; echo "allow_anonymous true"; [ "$(id -u)" -ne 0 ] || echo "user root"; } >"$tmp/mosquitto.conf"
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
url=mqtt://127.0.0.1:$port/site

# The central view first, so that it hears every call.
"$monitor" --subscribe "$url" --serve 0 --db "$tmp/central.sqlite" >"$tmp/central.out" 2>"$tmp/central.err" &
pids+=($!)
panel=
for _ in $(seq 100); do
  panel=$(sed -n 's/^panel: \(http:.*\)$/\1/p' "$tmp/central.err" 2>/dev/null || true)  # not opened yet, perhaps
  [ -n "$panel" ] && grep -q "subscribed to site/#" "$tmp/central.err" && break
  sleep 0.1
done
grep -q "subscribed to site/#" "$tmp/central.err" || { cat "$tmp/central.err"; echo "the central view did not subscribe" >&2; exit 1; }

# Host B's name is markup, which the page must show as text.
names=(hostA '<i>b&amp;' hostC)
monitors=()
for i in 0 1 2; do
  letter=$(printf "\\x$(printf %x $((97 + i)))")
  mnt=$tmp/mnt-$letter
  mkdir "$mnt"
  "$emu" "$mnt" --scenario "$here/host_$letter.scn" --realtime 2>"$tmp/emu-$letter.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$mnt/dev0" ] && break; sleep 0.1; done
  if [ ! -e "$mnt/dev0" ]; then
    cat "$tmp/emu-$letter.log"
    if grep -q "cannot mount" "$tmp/emu-$letter.log"; then echo "SKIPPED: FUSE cannot mount here"; exit 77; fi
    exit 1
  fi
  "$monitor" --mqtt "$url" --host-name "${names[$i]}" --call-gap 1 --no-db "$mnt/dev0" \
    >"$tmp/monitor-$letter.out" 2>"$tmp/monitor-$letter.err" &
  pids+=($!)
  monitors+=($!)
done

# The process that holds host C's connection: the monitor's poll runs in
# its supervisor's child, and SIGKILL to it leaves the broker to send the will.
victim=
for _ in $(seq 50); do
  victim=$(pgrep -P "${monitors[2]}" || true)
  [ -n "$victim" ] && break
  sleep 0.1
done
[ -n "$victim" ] || { echo "host C's monitor has no child process" >&2; exit 1; }

status=0
CENTRAL_KILL_PID=$victim CENTRAL_KILL_HOST=hostC NODE_PATH="$work/node_modules" \
  node "$here/central_test.mjs" "$panel" "$chromium" "$work" || status=$?
if [ "$status" -ne 0 ]; then
  for f in central.err monitor-a.err monitor-b.err monitor-c.err mosquitto.log; do echo "--- $f"; cat "$tmp/$f"; done
fi
exit "$status"
