#!/bin/sh
# The Windows SDK as a host developer with an MSVC-style toolchain uses it:
# cpack packs the build's install tree into the SDK zip; a host is compiled
# from the SDK's headers in MSVC mode (clang-cl), once with the default C
# calling convention and once with stdcall as the default (/Gz), and linked by
# lld-link against the SDK's PavrinoDevice.lib, and once more as a CMake
# project through find_package and the SDK's CMake package
# (cmake_host/, clang-cl-toolchain.cmake), which must pick PavrinoDevice.lib
# for the MSVC-style toolchain; all three run under Wine with the SDK's DLL
# beside them on devices of the emulator (wine_host_emulator.sh).
#   msvc_sdk_hosts.sh BUILD_DIR WINE_RUN NATIVE_BUILD TARGET DLLTOOL_MACHINE VERSION ARCH
# TARGET is clang's target (i686-pc-windows-msvc), ARCH win32 or win64.
# Exits 77 (skipped) where clang-cl or lld-link are missing, or as the
# emulator run does.
set -u
build=$1
wine_run=$2
native=$3
target=$4
machine=$5
version=$6
arch=$7
here=$(cd "$(dirname "$0")" && pwd)
llvm=/usr/lib/llvm-14/bin
for tool in clang-cl lld-link llvm-dlltool; do
  [ -x "$llvm/$tool" ] || { echo "SKIPPED: no $llvm/$tool (scripts/install-deps.sh installs clang-tools-14, lld-14, llvm-14)"; exit 77; }
done

dir=$(mktemp -d /tmp/pavrino-msvc.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $1"; exit 1; }

# The SDK zip, unpacked.
(cd "$build" && cpack -B "$dir/package") >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; fail "cpack"; }
name=PavrinoDevice-$version-$arch
[ -f "$dir/package/$name.zip" ] || { cat "$dir/cpack.log"; fail "no $name.zip"; }
(cd "$dir" && cmake -E tar xf "package/$name.zip") || fail "cannot unpack $name.zip"
sdk=$dir/$name
for file in README.md bin/PavrinoDevice.dll lib/PavrinoDevice.lib lib/PavrinoDevice.dll.a \
            include/pavrino/PavrinoDevice.h include/pavrino/PavrinoVersion.h; do
  [ -f "$sdk/$file" ] || fail "$name.zip lacks $file"
done

# No MSVC C library is at hand: the hosts take printf and the start-up's
# arguments from msvcrt.dll through an import library of their own.
"$llvm/llvm-dlltool" -m "$machine" -d "$here/msvcrt.def" -l "$dir/msvcrt.lib" || fail "llvm-dlltool msvcrt.def"
mkdir "$dir/hosts"
cp "$sdk/bin/PavrinoDevice.dll" "$dir/hosts/"
hosts=
for convention in cdecl stdcall; do
  flags=
  [ "$convention" = stdcall ] && flags=/Gz
  for source in "$here/../consumer/consumer.c" "$here/msvc_entry.c"; do
    # "--" ends the options: clang-cl would read /work/... as the option /w.
    # shellcheck disable=SC2086  # no flag or one
    "$llvm/clang-cl" --target="$target" /nologo /c /O1 /GS- /MD $flags -D__USE_MINGW_ANSI_STDIO=0 \
      -imsvc /usr/share/mingw-w64/include -I "$sdk/include" "/Fo$dir/$convention-$(basename "$source" .c).obj" \
      -- "$source" || fail "clang-cl $flags $source"
  done
  exe=$dir/hosts/consumer-$convention.exe
  "$llvm/lld-link" /nologo /subsystem:console /entry:HostEntry /nodefaultlib "/out:$exe" \
    "$dir/$convention-consumer.obj" "$dir/$convention-msvc_entry.obj" "$sdk/lib/PavrinoDevice.lib" "$dir/msvcrt.lib" ||
    fail "lld-link of the $convention host against PavrinoDevice.lib"
  hosts="$hosts $exe"
done

# The host as a CMake project on the unpacked SDK.
PAVRINO_MSVC_TARGET=$target cmake -S "$here/cmake_host" -B "$dir/cmake-host" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$here/clang-cl-toolchain.cmake" -DCMAKE_PREFIX_PATH="$sdk" \
  -DPAVRINO_MSVCRT_LIB="$dir/msvcrt.lib" -DCMAKE_BUILD_TYPE=Release >"$dir/cmake-host.log" 2>&1 ||
  { cat "$dir/cmake-host.log"; fail "configuring the find_package host"; }
PAVRINO_MSVC_TARGET=$target cmake --build "$dir/cmake-host" --verbose >"$dir/cmake-build.log" 2>&1 ||
  { cat "$dir/cmake-build.log"; fail "building the find_package host with clang-cl and lld-link"; }
grep -q "lib/PavrinoDevice.lib" "$dir/cmake-build.log" ||
  { cat "$dir/cmake-build.log"; fail "the find_package host was not linked against the SDK's PavrinoDevice.lib"; }
cp "$dir/cmake-host/consumer-cmake.exe" "$dir/hosts/" || fail "no consumer-cmake.exe"
hosts="$hosts $dir/hosts/consumer-cmake.exe"

# shellcheck disable=SC2086  # the hosts' paths hold no blanks
sh "$here/../e2e/wine_host_emulator.sh" "$wine_run" "$native" $hosts
