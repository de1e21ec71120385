#!/usr/bin/env bash
# Installs the Debian packages the build, tests, tools and demo need.
# As root it installs what is missing; otherwise it prints the command to run.
set -euo pipefail

packages=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
          libfuse3-dev fuse3 libspandsp-dev libsndfile1-dev libsamplerate0-dev
          clang libclang-rt-14-dev valgrind sox python3 help2man
          chromium nodejs libsqlite3-dev sqlite3 libtomlplusplus-dev
          libmosquitto-dev mosquitto mosquitto-clients libcurl4-openssl-dev libsodium-dev
          libsystemd-dev systemd netcat-openbsd openssl libssl-dev curl libargon2-1)
# The Windows DLLs' cross compilers and Wine (32-bit Wine needs the i386
# architecture); llvm-dlltool for the MSVC-style import library, clang-cl and
# lld-link for the hosts built in MSVC mode against the Windows SDK.
# Optional: without them `make test` skips the Windows tests.
windows_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 llvm-14 lld-14 clang-tools-14)
# --datasheet: what make datasheet needs besides (speech, plots).
if [ "${1:-}" = "--datasheet" ]; then packages+=(espeak-ng python3-matplotlib); fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
missing_windows=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
# The panel's browser test runs puppeteer-core through npm; some Node.js
# builds bring their own npm, which Debian's package would clash with.
command -v npm >/dev/null || missing+=(npm)
for p in "${windows_packages[@]}"; do installed "$p" || missing_windows+=("$p"); done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_windows[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  all=("${missing[@]}" "${missing_windows[@]}")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "run: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y ${all[*]}" >&2
    exit 1
  fi
  echo "not installed: ${missing_windows[*]}; the Windows tests will be skipped" >&2
  echo "to run them: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y ${all[*]}" >&2
  exit 0
fi
missing+=("${missing_windows[@]}")
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
