#!/usr/bin/env bash
# make demo-site: a site of three hosts in one machine. Builds the emulator
# and the monitor, starts a mosquitto broker on a free loopback port, three
# emulated hosts (front-desk, warehouse, office: one pavrino-emu mount each,
# playing tools/emulator/scenarios/site-*.scn over and over, each watched by
# a pavrino-monitor --mqtt under its host name) and the central view
# (pavrino-monitor --subscribe with its panel), prints the panel's address
# and runs until Ctrl-C; then stops everything, unmounts and removes what
# it made.
#   PAVRINO_DEMO_BUILD   build folder (default build)
#   PAVRINO_PANEL_ADDR   where the central panel serves ([ADDR:]PORT, default 127.0.0.1:0, a free port)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/demo-tools.sh
build_demo_tools demo-site

tmp=$(mktemp -d /tmp/pavrino-site.XXXXXX)
pids=()
cleanup() {
  # A second Ctrl-C (or a stop sent to the whole group) must not cut the
  # cleanup short and leave a mount behind.
  trap - EXIT
  trap "" INT TERM
  echo
  echo "demo-site: stopping"
  # The monitors first, so that each says "offline" and ends its calls.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  for m in "$tmp"/mnt-*; do
    if grep -qs " $m " /proc/mounts; then fusermount3 -u "$m" 2>/dev/null || fusermount3 -u -z "$m" || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The broker, on a free loopback port.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{ echo "listener $port 127.0.0.1"; echo "allow_anonymous true"; [ "$(id -u)" -ne 0 ] || echo "user root"; } >"$tmp/mosquitto.conf"
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { cat "$tmp/mosquitto.log" >&2; echo "demo-site: mosquitto did not start" >&2; exit 1; }
url=mqtt://127.0.0.1:$port/pavrino

# The central view, subscribed before the hosts start.
"$monitor" --subscribe "$url" --serve "${PAVRINO_PANEL_ADDR:-127.0.0.1:0}" --db "$tmp/central.sqlite" 2>"$tmp/central.err" &
pids+=($!)
panel=
for _ in $(seq 100); do
  panel=$(sed -n 's/^panel: \(http:.*\)$/\1/p' "$tmp/central.err" 2>/dev/null || true)  # not opened yet, perhaps
  [ -n "$panel" ] && grep -q "subscribed to" "$tmp/central.err" && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
grep -q "subscribed to" "$tmp/central.err" || { cat "$tmp/central.err" >&2; echo "demo-site: the central view did not start" >&2; exit 1; }

for host in front-desk warehouse office; do
  mnt=$tmp/mnt-$host
  mkdir "$mnt"
  "$emu" "$mnt" --scenario "tools/emulator/scenarios/site-$host.scn" --realtime --repeat 1000 2>"$tmp/emu-$host.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$mnt/dev0" ] && break; sleep 0.1; done
  if [ ! -e "$mnt/dev0" ]; then
    cat "$tmp/emu-$host.log" >&2
    echo "demo-site: the emulator did not start (FUSE needs /dev/fuse and the right to mount)" >&2
    exit 1
  fi
  "$monitor" --mqtt "$url" --host-name "$host" --call-gap 3 --db "$tmp/$host.sqlite" "$mnt/dev0" \
    >"$tmp/monitor-$host.out" 2>"$tmp/monitor-$host.err" &
  pids+=($!)
done

cat <<TEXT

A site of three hosts (front-desk, warehouse, office; 8 lines each), each
publishing to the broker at $url, and the central view:

  panel:   $panel

What the hosts publish (retained: status and each line's state):
  mosquitto_sub -h 127.0.0.1 -p $port -t 'pavrino/#' -v
The central call log:
  $calls --db $tmp/central.sqlite list
  $calls --db $tmp/central.sqlite list --host warehouse

Ctrl-C stops the site (the hosts go offline first).
TEXT
# Until Ctrl-C, or until the central view ends by itself.
status=0
wait "${pids[1]}" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/central.err" >&2; echo "demo-site: the central view failed ($status)" >&2; exit 1; }
