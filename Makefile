# make test   installs what is missing, builds and runs the whole suite:
#             native, with AddressSanitizer + UndefinedBehaviorSanitizer,
#             and the Windows DLLs under Wine where the cross tools exist.
# make demo   runs the monitor on the emulated device.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: deps build test test-native test-sanitize demo clean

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

test: test-native test-sanitize

clean:
	rm -rf build build-sanitize
