#!/usr/bin/env bash
# The monitor's panel in a real browser: mounts pavrino-emu playing panel.scn
# in real time, serves the panel from pavrino-monitor on a free port and runs
# panel_test.mjs (puppeteer-core driving headless Chromium) against it.
#   run.sh PAVRINO_EMU PAVRINO_MONITOR WORK_DIR
# WORK_DIR receives node_modules (npm ci from package-lock.json) and the
# screenshots. Exit 77 (skipped) where FUSE cannot mount. PAVRINO_CHROMIUM
# names the browser when it is not `chromium` on PATH.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
emu=$1 monitor=$2 work=$3
mkdir -p "$work"

if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then echo "SKIPPED: /dev/fuse is not available"; exit 77; fi
chromium=${PAVRINO_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "no chromium on PATH (scripts/install-deps.sh installs it; or set PAVRINO_CHROMIUM)" >&2; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || { echo "node and npm are needed (scripts/install-deps.sh)" >&2; exit 1; }

# puppeteer-core as the lock file pins it, installed once per lock file.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/puppeteer-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi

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

"$emu" "$tmp/mnt" --scenario "$here/panel.scn" --realtime 2>"$tmp/emu.log" &
emu_pid=$!
for _ in $(seq 100); do [ -e "$tmp/mnt/dev0" ] && break; sleep 0.1; done
if [ ! -e "$tmp/mnt/dev0" ]; then
  cat "$tmp/emu.log"
  if grep -q "cannot mount" "$tmp/emu.log"; then echo "SKIPPED: FUSE cannot mount here"; exit 77; fi
  exit 1
fi

"$monitor" --serve 0 --call-gap 2 --record "$tmp/rec" "$tmp/mnt/dev0" >"$tmp/monitor.out" 2>"$tmp/monitor.err" &
monitor_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^panel: \(http:.*\)$/\1/p' "$tmp/monitor.err")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$tmp/monitor.err"; echo "the monitor printed no panel URL" >&2; exit 1; }

status=0
NODE_PATH="$work/node_modules" node "$here/panel_test.mjs" "$url" "$chromium" "$work" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- monitor output"; cat "$tmp/monitor.out"; echo "--- monitor errors"; cat "$tmp/monitor.err"
fi
exit "$status"
