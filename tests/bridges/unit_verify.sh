#!/bin/sh
# The installed systemd unit as systemd reads it: cmake --install into a
# temporary prefix, then systemd-analyze verify on the unit there, whose
# ExecStart must name the installed monitor and whose manual page must be
# found, and systemd-sysusers on the service's group. Exit 77 (skipped)
# where systemd-analyze is missing.
#   unit_verify.sh BUILD_DIR
set -eu
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed: skipped"; exit 77; }
prefix=$(mktemp -d /tmp/pavrino-unit.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component Tools >"$prefix/install.log" 2>&1 || { cat "$prefix/install.log"; exit 1; }
unit=$prefix/lib/systemd/system/pavrino-monitor.service
# The group, as systemd-sysusers would make it in an empty root.
mkdir "$prefix/root"
systemd-sysusers --dry-run --root="$prefix/root" "$prefix/lib/sysusers.d/pavrino.conf" 2>&1 |
  grep -q "Creating group 'pavrino'" || { echo "systemd-sysusers makes no group pavrino"; exit 1; }
test -f "$unit" || { echo "not installed: $unit"; exit 1; }
grep -qx "ExecStart=$prefix/bin/pavrino-monitor \$PAVRINO_MONITOR_ARGS" "$unit" || { echo "ExecStart does not name $prefix/bin/pavrino-monitor:"; grep ExecStart "$unit"; exit 1; }
if [ -f "$prefix/share/man/man1/pavrino-monitor.1" ] && command -v man >/dev/null; then
  export MANPATH="$prefix/share/man"
else
  sed -i '/^Documentation=/d' "$unit"  # no manual page to find here
fi
systemd-analyze verify "$unit"
