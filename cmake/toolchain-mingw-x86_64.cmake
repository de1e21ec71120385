# Cross build for 64-bit Windows:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PAVRINO_MINGW_TRIPLET x86_64-w64-mingw32)
set(PAVRINO_MINGW_ARCH_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
