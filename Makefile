# make test   installs what is missing, builds and runs the whole suite:
#             native, with AddressSanitizer + UndefinedBehaviorSanitizer,
#             and the Windows DLLs under Wine where the cross tools exist.
# make demo   runs the monitor on the emulated device.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: deps build test test-native test-sanitize demo clean
.PHONY: windows test-windows windows-32 windows-64 test-windows-32 test-windows-64

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test-native: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPAVRINO_SANITIZE=ON -DPAVRINO_BUILD_BENCH=OFF $(CMAKE_FLAGS)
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

test: test-native test-sanitize test-windows

# The emulated device playing tools/emulator/scenarios/demo.scn under the monitor.
demo:
	bash scripts/demo.sh

clean:
	rm -rf build build-sanitize build-win32 build-win64
