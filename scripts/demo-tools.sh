# Sourced by the demo scripts from the project's root:
#   build_demo_tools NAME
# installs what is missing, builds pavrino-emu, pavrino-monitor and
# pavrino-calls in $PAVRINO_DEMO_BUILD (default build) and sets build, emu,
# monitor and calls; on a failed build it shows the log's end, names
# the full log and exits 1.
build_demo_tools() {
  # As root this installs what is missing; otherwise it prints the one command
  # to run and fails.
  bash scripts/install-deps.sh
  build=${PAVRINO_DEMO_BUILD:-build}
  local log
  log=$(mktemp /tmp/pavrino-demo-build.XXXXXX)
  echo "building pavrino-emu and pavrino-monitor in $build/ ..."
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target pavrino-emu pavrino-monitor pavrino-calls; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "$1: the build failed (full log: $log)" >&2
    exit 1
  fi
  rm -f "$log"
  emu=$build/tools/emulator/pavrino-emu
  monitor=$build/tools/monitor/pavrino-monitor
  calls=$build/tools/calls/pavrino-calls
}
