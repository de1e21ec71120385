#!/usr/bin/env bash
# The monitor's panel in a real browser: mounts pavrino-emu playing a
# scenario in real time, serves the panel from pavrino-monitor on a free port
# and runs a test script (puppeteer-core driving headless Chromium) against it.
#   run.sh PAVRINO_EMU PAVRINO_MONITOR WORK_DIR [TEST SCENARIO DEVICES CALL_GAP]
# TEST is panel_test.mjs, SCENARIO panel.scn, played by DEVICES emulated
# devices (1) for a monitor with the call gap CALL_GAP (2 s); the test gets
# the monitor's process id in PANEL_MONITOR_PID. WORK_DIR receives
# node_modules (npm ci from package-lock.json) and the screenshots. Exit 77
# (skipped) where FUSE cannot mount. PAVRINO_CHROMIUM names the browser when
# it is not `chromium` on PATH.
#   run.sh --install WORK_DIR   only installs node_modules
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# puppeteer-core as the lock file pins it, installed once per lock file.
install() {
  command -v node >/dev/null && command -v npm >/dev/null || { echo "node and npm are needed (scripts/install-deps.sh)" >&2; exit 1; }
  mkdir -p "$1"
  if ! cmp -s "$here/package-lock.json" "$1/package-lock.json" || [ ! -d "$1/node_modules/puppeteer-core" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$1/"
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
if [ "${1:-}" = --install ]; then install "$2"; exit 0; fi
find_chromium() {
  chromium=${PAVRINO_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
  [ -n "$chromium" ] || { echo "no chromium on PATH (scripts/install-deps.sh installs it; or set PAVRINO_CHROMIUM)" >&2; exit 1; }
}
#   run.sh --history SERVER WORK_DIR   history_test.mjs on the panel's server alone over a call log
if [ "${1:-}" = --history ]; then
  find_chromium
  install "$3"
  NODE_PATH="$3/node_modules" exec node "$here/history_test.mjs" "$2" "$chromium" "$3"
fi

emu=$1 monitor=$2 work=$3
test_script=$here/${4:-panel_test.mjs} scenario=$here/${5:-panel.scn} devices=${6:-1} call_gap=${7:-2}
mkdir -p "$work"

if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then echo "SKIPPED: /dev/fuse is not available"; exit 77; fi
find_chromium
install "$work"

. "$here/emulated.sh"
mount_emulator "$emu" "$scenario" "$devices"

paths=()
for ((d = 0; d < devices; d++)); do paths+=("$tmp/mnt/dev$d"); done
"$monitor" --serve 0 --call-gap "$call_gap" --record "$tmp/rec" --db "$tmp/calls.sqlite" "${paths[@]}" >"$tmp/monitor.out" 2>"$tmp/monitor.err" &
monitor_pid=$!
wait_panel_url http

status=0
PANEL_MONITOR_PID=$monitor_pid NODE_PATH="$work/node_modules" node "$test_script" "$url" "$chromium" "$work" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- monitor output"; cat "$tmp/monitor.out"; echo "--- monitor errors"; cat "$tmp/monitor.err"
fi
exit "$status"
