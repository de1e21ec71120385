#!/usr/bin/env bash
# fuzz/build.sh [SECONDS]: builds the fuzz targets with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, then runs
# each target for SECONDS (default 60; the report parser a third of it) from
# the committed seed corpus.
# New inputs go to build-fuzz/corpus-*, crash inputs to build-fuzz/artifacts/.
# Without clang++-14 or its libFuzzer runtime it says so and exits 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="$root/build-fuzz"
cxx="${FUZZ_CXX:-clang++-14}"
cc="${FUZZ_CC:-clang-14}"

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
  -DPAVRINO_BUILD_TESTS=OFF -DPAVRINO_BUILD_TOOLS=OFF -DPAVRINO_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_poll fuzz_callerid fuzz_report

mkdir -p "$out/artifacts"
status=0
for target in poll callerid report; do
  case "$target" in
    poll) max_len=65540 ;;      # four pages with their control bytes
    callerid) max_len=246 ;;    # bit count and a full bit store
    report) max_len=59137 ;;    # the text end byte and the longest report
  esac
  # The report parser is plain text handling without detector state: a third
  # of the time covers it.
  run_seconds="$seconds"
  [ "$target" = report ] && run_seconds=$(( (seconds + 2) / 3 ))
  mkdir -p "$out/corpus-$target"
  echo "fuzz: $target for $run_seconds s"
  if ! "$out/fuzz/fuzz_$target" -max_total_time="$run_seconds" -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$target-" "$out/corpus-$target" "$root/fuzz/corpus/$target" \
      "$root/fuzz/regressions/$target" 2>"$out/fuzz-$target.log"; then
    tail -n 40 "$out/fuzz-$target.log"
    echo "fuzz: $target FAILED; the input is in $out/artifacts/ (keep it in fuzz/regressions/$target/)"
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::new_units_added' "$out/fuzz-$target.log" || true
  fi
done
exit $status
