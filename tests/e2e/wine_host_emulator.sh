#!/bin/sh
# Windows hosts under Wine, on devices of the native pavrino-emu reached
# through Z:\ paths, each host on a device file of its own: the host's volume
# commands, status read and polls must show the scenario's StatusPage magic,
# digits and tone. A host is called as HOST DEVICE POLLS and prints what
# pavrino-host prints.
#   wine_host_emulator.sh WINE_RUN NATIVE_BUILD HOST_EXE...
# Exits 77 (skipped) where the native emulator is not built or FUSE cannot mount.
set -u
wine_run=$1
emu=$2/tools/emulator/pavrino-emu
shift 2
[ -x "$emu" ] || { echo "SKIPPED: no native pavrino-emu at $emu (make test-native builds it)"; exit 77; }
{ [ -r /dev/fuse ] && [ -w /dev/fuse ]; } || { echo "SKIPPED: FUSE is not available here (/dev/fuse)"; exit 77; }

dir=$(mktemp -d /tmp/pavrino-wine-e2e.XXXXXX)
mnt=$dir/mnt
mkdir "$mnt"
emu_pid=
cleanup() {
  [ -n "$emu_pid" ] && kill -TERM "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  fusermount3 -u -z "$mnt" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

printf '3 0.1 dtmf 159 70ms/70ms amp=40\n5 0 tone 450Hz 20 0.5s\n* 0 silence 1s\n' >"$dir/test.scn"
"$emu" "$mnt" --scenario "$dir/test.scn" --devices $# >"$dir/emu.log" 2>&1 &
emu_pid=$!
i=0
while [ ! -e "$mnt/dev0" ]; do
  if ! kill -0 "$emu_pid" 2>/dev/null; then
    emu_pid=
    if grep -q "cannot mount" "$dir/emu.log"; then echo "SKIPPED: FUSE cannot mount here"; exit 77; fi
    cat "$dir/emu.log"
    exit 1
  fi
  i=$((i + 1))
  [ "$i" -gt 200 ] && { echo "pavrino-emu did not mount within 10 s"; exit 1; }
  sleep 0.05
done

fail() { echo "FAILED: $1"; exit 1; }
n=0
for host in "$@"; do
  device="Z:$(printf '%s' "$mnt/dev$n" | tr / '\\')"
  n=$((n + 1))
  printf "== %s on %s\n" "$(basename "$host")" "$device"
  # One second of line is about 8 pages of 124 ms.
  "$wine_run" "$host" "$device" 10 >"$dir/host.out" 2>&1
  rc=$?
  out=$(tr -d '\r' <"$dir/host.out")  # the Windows program ends its lines with CR LF
  printf '%s\n' "$out"
  [ "$rc" -eq 0 ] || fail "$host exited with $rc"
  printf '%s\n' "$out" | grep -q '^volumes: set$' || fail "the volume commands failed"
  printf '%s\n' "$out" | grep -q '^status: 50 56 52 4e 2d 45 4d 55 ' || fail "no StatusPage (magic PVRN-EMU) from the device"
  [ "$(printf '%s\n' "$out" | grep -c '^poll [0-9]*: 256 records')" -eq 10 ] || fail "not every poll returned 256 records"
  digits=$(printf '%s\n' "$out" | grep '^poll ' | grep -o '\.32[0-9*#A-D]' | cut -c4 | tr -d '\n')
  [ "$digits" = "159" ] || fail "digits on channel 3 were \"$digits\", not \"159\""
  printf '%s\n' "$out" | grep '^poll ' | grep -q '\.54[0-9]' || fail "no 450 Hz tone on channel 5"
  [ "$(printf '%s\n' "$out" | grep '^poll ' | grep -o '\.[0-7][1-4]' | grep -cv '^\.3\|^\.5')" -eq 0 ] || fail "events on channels without signal"
done
echo "PASSED"
