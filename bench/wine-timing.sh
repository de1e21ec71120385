#!/bin/sh
# pavrino-poll-timing for Windows, on the code of both DLL builds under Wine:
# cross-compiles bench/poll_timing.cpp against the static library and test
# signals of build-win32 and build-win64 (make windows first) and runs each
# with the build's wine-run. Arguments go to the program (ROUNDS, --baseline).
#   bench/wine-timing.sh [--baseline] [ROUNDS]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
for arch in 32 64; do
  build="$root/build-win$arch"
  if [ "$arch" = 32 ]; then cxx=i686-w64-mingw32-g++-posix; flags="-msse2 -mfpmath=sse -mstackrealign"
  else cxx=x86_64-w64-mingw32-g++-posix; flags=""; fi
  if [ ! -f "$build/src/libPavrinoDevice.a" ] || [ ! -x "$build/wine-run" ]; then
    echo "wine-timing: $build has no library or wine-run; run make windows first" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 -O2 $flags -ffp-contract=off -I"$root/include" -I"$build/include" -I"$root/src" \
    -I"$root/testsupport" "$root/bench/poll_timing.cpp" "$build/testsupport/libPavrinoTestSupport.a" \
    "$build/src/libPavrinoDevice.a" -static -o "$build/pavrino-poll-timing.exe"
  echo "== the $arch-bit build under Wine"
  "$build/wine-run" "$build/pavrino-poll-timing.exe" "$@" | tr -d '\r'
done
