#!/bin/sh
# The library as a host developer gets it: `cmake --install` of the build into
# a temporary prefix, then hosts built outside the source tree against that
# tree, through find_package (shared and static) and through pkg-config, each
# run on a device image file.
#   run.sh BUILD_DIR C_COMPILER PYTHON VERSION
set -u
build=$1
cc=$2
python=$3
version=$4
here=$(cd "$(dirname "$0")" && pwd)

dir=$(mktemp -d /tmp/pavrino-consumer.XXXXXX)
trap 'rm -rf "$dir"' EXIT
prefix=$dir/prefix
fail() { echo "FAILED: $1"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; fail "cmake --install"; }
pc=$(find "$prefix" -name PavrinoDevice.pc)
[ -n "$pc" ] || fail "no PavrinoDevice.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# The versioned shared library: the link name, the SONAME and the file.
[ "$(readlink "$libdir/libPavrinoDevice.so")" = libPavrinoDevice.so.1 ] || fail "libPavrinoDevice.so is not a link to libPavrinoDevice.so.1"
[ "$(readlink "$libdir/libPavrinoDevice.so.1")" = "libPavrinoDevice.so.$version" ] || fail "libPavrinoDevice.so.1 is not a link to libPavrinoDevice.so.$version"
readelf -d "$libdir/libPavrinoDevice.so.$version" | grep -q 'SONAME.*\[libPavrinoDevice\.so\.1\]' || fail "SONAME is not libPavrinoDevice.so.1"
exports=$(nm -D --defined-only "$libdir/libPavrinoDevice.so.$version" | awk '{ print $2 " " $3 }' | sort | tr '\n' ' ')
[ "$exports" = "T PavrinoClose T PavrinoInit T PavrinoReadData T PavrinoReadStatus T PavrinoSetVolumes " ] ||
  fail "the shared library exports [$exports], not exactly the five operations"
for file in include/pavrino/PavrinoDevice.h include/pavrino/PavrinoVersion.h; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done

"$python" "$here/make_image.py" "$dir/device.img" || fail "make_image.py"
expected="header $version ($version)
$dir/device.img opened. fd = 3.
volumes: set
status: 50 61 76 72 69 6e 6f 43 6f 6e 73 75 6d 65 72 21 ...
poll 1: 256 records, report \".02510\"
  ch 0 DTMF 5 held 10
closed: yes"
check() {  # check NAME COMMAND...: the host's output is the expected one
  name=$1
  shift
  out=$("$@" "$dir/device.img" 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || { printf '%s\n' "$out"; fail "$name exited with $rc"; }
  out=$(printf '%s\n' "$out" | sed 's/fd = [0-9]*\./fd = 3./')
  [ "$out" = "$expected" ] || { printf 'got:\n%s\nexpected:\n%s\n' "$out" "$expected"; fail "$name"; }
  echo "$name: ok"
}

# find_package(PavrinoDevice CONFIG): the shared and the static target.
cmake -S "$here" -B "$dir/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >"$dir/cmake.log" 2>&1 &&
  cmake --build "$dir/cmake" >>"$dir/cmake.log" 2>&1 || { cat "$dir/cmake.log"; fail "the find_package project does not build"; }
grep -q "PavrinoDevice $version from $libdir/cmake/PavrinoDevice" "$dir/cmake.log" || fail "find_package found no PavrinoDevice $version in $prefix"
readelf -d "$dir/cmake/consumer-shared" | grep -q 'NEEDED.*\[libPavrinoDevice\.so\.1\]' || fail "consumer-shared does not need libPavrinoDevice.so.1"
readelf -d "$dir/cmake/consumer-static" | grep -q 'NEEDED.*PavrinoDevice' && fail "consumer-static needs the shared library"
check find_package-shared "$dir/cmake/consumer-shared"
check find_package-static "$dir/cmake/consumer-static"

# pkg-config, found through PKG_CONFIG_PATH only.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion PavrinoDevice)" = "$version" ] || fail "pkg-config --modversion is not $version"
# shellcheck disable=SC2046  # the flags are words
"$cc" -o "$dir/consumer-pc" "$here/consumer.c" $(pkg-config --cflags --libs PavrinoDevice) || fail "the pkg-config host does not build"
check pkg-config env LD_LIBRARY_PATH="$libdir" "$dir/consumer-pc"
# The installed pavrino-host finds the installed library without being told:
# through its RUNPATH, and, moved elsewhere, beside itself.
host_ok() {  # host_ok NAME HOST
  out=$("$2" "$dir/device.img" 1 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || { printf '%s\n' "$out"; fail "$1 exited with $rc"; }
  printf '%s\n' "$out" | grep -q '^poll 1: 256 records, report "\.02510"$' || { printf '%s\n' "$out"; fail "$1"; }
  echo "$1: ok"
}
host_ok installed-host "$prefix/bin/pavrino-host"
mkdir "$dir/moved"
cp "$prefix/bin/pavrino-host" "$libdir/libPavrinoDevice.so.$version" "$dir/moved/"
mv "$dir/moved/libPavrinoDevice.so.$version" "$dir/moved/libPavrinoDevice.so.1"
host_ok host-beside-library "$dir/moved/pavrino-host"
# help2man takes a synopsis only from a help that starts "Usage: TOOL".
for tool in pavrino-host pavrino-monitor pavrino-emu pavrino-analyze pavrino-calls; do
  page="$prefix/share/man/man1/$tool.1"
  [ -f "$page" ] || fail "no manual page for $tool"
  grep -q '^\.SH SYNOPSIS' "$page" || fail "the manual page of $tool has no synopsis"
  grep -q '^\.SH "SEE ALSO"' "$page" || fail "the manual page of $tool has no SEE ALSO"
done
# What a user of the tools reads without the source tree.
for doc in api.md report-grammar.md host.c monitor.md scenarios.md; do
  [ -f "$prefix/share/doc/PavrinoDevice/$doc" ] || fail "no share/doc/PavrinoDevice/$doc"
done
echo "PASSED"
