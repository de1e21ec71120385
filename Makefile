# make test   installs what is missing, builds and runs the whole suite:
#             native, with AddressSanitizer + UndefinedBehaviorSanitizer,
#             and the Windows DLLs under Wine where the cross tools exist.
# make demo   runs the monitor on the emulated device.
# make panel  the same with the monitor's live panel in the browser (PAVRINO_PANEL_ADDR), until Ctrl-C.
# make demo-site  three emulated hosts, a mosquitto broker and the central view's panel, until Ctrl-C.
# make windows-sdk  packs the Windows DLLs with their import libraries and headers into dist/*.zip.
# make bench  builds and runs the benchmarks (bench/README.md); BENCH_FLAGS passes options to pavrino-bench.
# make fuzz   fuzzes the poll for FUZZ_SECONDS and the other targets (caller-ID decoder, report
#             parser, scenario parser, WAV reading, emulator sector map) for a part of it
#             (skipped without clang-14).
# make fuzz-long  every fuzz target for FUZZ_LONG_SECONDS with -fork on all cores (FUZZ_JOBS),
#             merging what adds coverage into fuzz/corpus/ (not in make test).
# make bench-site  three emulated hosts, three monitors and a subscriber on one mosquitto:
#             events per second end to end, the central view as a subscriber, caller ID to
#             MQTT delay, the monitor's CPU with MQTT on and off (scripts/site_measure.py, SITE_FLAGS; minutes; not in make test).
# make soak   8 devices x 8 lines of random scenarios through the emulator and the monitor
#             for SOAK_LINE_HOURS of line time (not in make test).
# make datasheet  runs the full sweep and rewrites docs/datasheet.md and its plots (minutes).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 40
FUZZ_LONG_SECONDS ?= 1800
SOAK_LINE_HOURS ?= 24
BENCH_FLAGS ?=
SITE_FLAGS ?=
# Binaries run under valgrind memcheck by test-valgrind: the fuzz corpus replays
# (every detector and the decoder through the poll's walk) and the allocation
# and report-size checks (the five operations through the POSIX file layer).
VALGRIND_RUNS = build/fuzz/replay_poll fuzz/corpus/poll fuzz/regressions/poll; \
                build/fuzz/replay_callerid fuzz/corpus/callerid fuzz/regressions/callerid; \
                build/tests/test_no_alloc; build/tests/test_report_size

.PHONY: deps build test test-native test-sanitize demo panel demo-site clean
.PHONY: bench bench-site fuzz fuzz-long soak test-valgrind datasheet
.PHONY: windows test-windows windows-32 windows-64 test-windows-32 test-windows-64 windows-sdk

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test-native: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The sanitizer build also runs in the check mode: every fast detector feed
# beside its reference form, stopping at the first difference.
test-sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPAVRINO_SANITIZE=ON -DPAVRINO_CHECK_FAST_PATHS=ON \
	      -DPAVRINO_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# The Windows DLLs, cross-built with MinGW-w64: build-win32/src/PavrinoDevice.dll
# (32-bit, the device's platform) and build-win64/src/PavrinoDevice.dll, each
# with its import library PavrinoDevice.dll.a. test-windows runs the suite on
# both under Wine, and is skipped, not failed, where the tools are missing.
WINDOWS_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVRINO_BUILD_TOOLS=OFF -DPAVRINO_BUILD_BENCH=OFF
HAVE_WINDOWS_TOOLS = command -v i686-w64-mingw32-g++-posix >/dev/null && \
                     command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null

windows: windows-32 windows-64

windows-32: deps
	cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake $(WINDOWS_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-win32 -j $(JOBS)

windows-64: deps
	cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake $(WINDOWS_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-win64 -j $(JOBS)

# The Windows SDK for host developers, one zip per architecture:
# dist/PavrinoDevice-<version>-win32.zip and -win64.zip, each with the DLL, its
# MinGW and MSVC-style import libraries, the headers and a README for Windows
# hosts (docs/windows-sdk.md).
windows-sdk: windows
	cd build-win32 && cpack -B $(CURDIR)/dist
	cd build-win64 && cpack -B $(CURDIR)/dist
	rm -rf dist/_CPack_Packages

test-windows-32: windows-32
	ctest --test-dir build-win32 --output-on-failure -j $(JOBS)

test-windows-64: windows-64
	ctest --test-dir build-win64 --output-on-failure -j $(JOBS)

test-windows: deps
	@if $(HAVE_WINDOWS_TOOLS); then \
	  $(MAKE) --no-print-directory test-windows-32 test-windows-64; \
	else \
	  echo "Windows tests SKIPPED: the MinGW-w64 cross compilers or Wine are not installed (see scripts/install-deps.sh)"; \
	fi

bench: build
	build/bench/pavrino-bench $(BENCH_FLAGS)
	build/bench/pavrino-bench-calllog
	build/bench/pavrino-bench-monitor-log --benchmark_min_time=3
	build/bench/pavrino-bench-bridges

bench-site: build
	python3 scripts/site_measure.py --build build $(SITE_FLAGS)

fuzz: deps
	bash fuzz/build.sh $(FUZZ_SECONDS)

fuzz-long: deps
	bash fuzz/build.sh --long $(FUZZ_LONG_SECONDS)

soak: build
	python3 scripts/soak.py $(SOAK_LINE_HOURS) --build build

# The measured datasheet: the full sweep, then docs/datasheet.md and its plots.
datasheet:
	bash tools/datasheet/run.sh

test-valgrind: build
	@if command -v valgrind >/dev/null; then \
	  set -e; runs='$(VALGRIND_RUNS)'; IFS=';'; for run in $$runs; do \
	    IFS=' '; echo "valgrind:$$run"; \
	    valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite $$run >/dev/null; \
	  done; echo "valgrind: clean"; \
	else \
	  echo "valgrind SKIPPED: valgrind is not installed"; \
	fi

test: test-native test-sanitize test-windows test-valgrind fuzz

# The emulated device playing tools/emulator/scenarios/demo.scn under the monitor.
demo:
	bash scripts/demo.sh

# The demo with the monitor serving its panel on PAVRINO_PANEL_ADDR (default 127.0.0.1:8080).
panel:
	bash scripts/demo.sh --panel

# Three emulated hosts publishing to a mosquitto on a free loopback port, and
# the central view's panel over them, until Ctrl-C.
demo-site:
	bash scripts/demo-site.sh

clean:
	rm -rf build build-sanitize build-win32 build-win64 build-fuzz dist
