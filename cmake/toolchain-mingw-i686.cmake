# Cross build for 32-bit Windows (the device's platform, 32-bit handles):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PAVRINO_MINGW_TRIPLET i686-w64-mingw32)
# SSE2 arithmetic instead of the x87 unit: x87 keeps intermediates in 80 bits,
# and the detectors' float and double results must match the other builds bit
# for bit. A 32-bit host may call in with a stack aligned to 4 bytes only;
# -mstackrealign keeps SSE spills safe there.
set(PAVRINO_MINGW_ARCH_FLAGS "-msse2 -mfpmath=sse -mstackrealign")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
