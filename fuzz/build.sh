#!/usr/bin/env bash
# fuzz/build.sh [SECONDS]: builds the fuzz targets with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, then runs
# each target for SECONDS (default 60; all but the poll a part of it, see
# short_share) from the committed seed corpus.
# New inputs go to build-fuzz/corpus-*, crash inputs to build-fuzz/artifacts/.
#
# fuzz/build.sh --long SECONDS [TARGET...]: each target (all by default) for
# SECONDS with -fork on FUZZ_JOBS processes (all cores by default), then the
# inputs that add coverage are merged into the committed corpus fuzz/corpus/.
# Without clang++-14 or its libFuzzer runtime it says so and exits 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
long=0
if [ "${1:-}" = "--long" ]; then long=1; shift; fi
seconds="${1:-60}"
[ $# -gt 0 ] && shift
out="$root/build-fuzz"
cxx="${FUZZ_CXX:-clang++-14}"
cc="${FUZZ_CC:-clang-14}"
jobs="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Each target and the longest input it takes; the sizes from the public header.
size_of() { sed -n "s/^#define $1 \([0-9]*\).*/\1/p" "$root/include/pavrino/PavrinoDevice.h"; }
page_bytes="$(size_of PAVRINO_DATA_PAGE_BYTES)"
report_bytes="$(size_of PAVRINO_REPORT_BYTES)"
declare -A max_len=(
  [poll]=$((4 * (page_bytes + 1)))  # four pages with their control bytes
  [callerid]=246                    # bit count and a full bit store
  [report]=$report_bytes            # the text end byte and the longest report
  [scenario]=4096                   # a scenario file of some fifty lines
  [wav]=4096                        # a WAV header and a few thousand bytes of audio
  [sectors]=2057                    # the set-up byte and 257 reads
  [http]=9000                       # a request head of the panel's 8192 bytes and more
  [mqtt]=4096                       # a topic and a payload of some kilobytes
)
# The short runs (make fuzz, in make test) give the poll the whole time and
# the others, whose code is smaller or faster per input, a part of it.
declare -A short_share=([callerid]=2 [report]=3 [scenario]=2 [wav]=2 [sectors]=3 [http]=3 [mqtt]=3)
all_targets=(poll callerid report scenario wav sectors http mqtt)
targets=("${@:-${all_targets[@]}}")
for target in "${targets[@]}"; do
  [ -n "${max_len[$target]:-}" ] || { echo "fuzz: no target $target (targets: ${all_targets[*]})"; exit 2; }
done

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found, fuzzing skipped (install clang-14 and libclang-rt-14-dev)"
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: $cxx cannot link libFuzzer, fuzzing skipped (install libclang-rt-14-dev)"
  exit 0
fi

cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DPAVRINO_FUZZ=ON -DPAVRINO_SANITIZE=ON -DPAVRINO_WERROR=OFF \
  -DPAVRINO_BUILD_TESTS=OFF -DPAVRINO_BUILD_TOOLS=ON -DPAVRINO_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$out/artifacts"
status=0
for target in "${targets[@]}"; do
  log="$out/fuzz-$target.log"
  kept=()  # the inputs that once failed, where the target has any
  [ -d "$root/fuzz/regressions/$target" ] && kept=("$root/fuzz/regressions/$target")
  if [ $long = 1 ]; then
    # A copy of the binary: the fork's workers keep running it while the
    # build tree is rebuilt.
    mkdir -p "$out/long" "$out/long-corpus-$target"
    cp "$out/fuzz/fuzz_$target" "$out/long/fuzz_$target"
    log="$out/long-$target.log"
    echo "fuzz: $target for $seconds s on $jobs processes"
    if ! "$out/long/fuzz_$target" -fork="$jobs" -ignore_crashes=0 -max_total_time="$seconds" \
        -max_len="${max_len[$target]}" -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
        "$out/long-corpus-$target" "$root/fuzz/corpus/$target" "${kept[@]}" 2>"$log"; then
      tail -n 40 "$log"
      echo "fuzz: $target FAILED; the input is in $out/artifacts/ (keep it in fuzz/regressions/$target/)"
      status=1
      continue
    fi
    grep -E '^#[0-9]+' "$log" | tail -n 1
    "$out/long/fuzz_$target" -merge=1 -max_len="${max_len[$target]}" "$root/fuzz/corpus/$target" \
      "$out/long-corpus-$target" 2>"$out/long-merge-$target.log" || { tail -n 20 "$out/long-merge-$target.log"; status=1; }
    grep -E 'MERGE-OUTER: [0-9]+ new files' "$out/long-merge-$target.log" || true
    continue
  fi
  run_seconds=$(( (seconds + ${short_share[$target]:-1} - 1) / ${short_share[$target]:-1} ))
  mkdir -p "$out/corpus-$target"
  echo "fuzz: $target for $run_seconds s"
  if ! "$out/fuzz/fuzz_$target" -max_total_time="$run_seconds" -max_len="${max_len[$target]}" -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$target-" "$out/corpus-$target" "$root/fuzz/corpus/$target" \
      "${kept[@]}" 2>"$log"; then
    tail -n 40 "$log"
    echo "fuzz: $target FAILED; the input is in $out/artifacts/ (keep it in fuzz/regressions/$target/)"
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::new_units_added' "$log" || true
  fi
done
exit $status
