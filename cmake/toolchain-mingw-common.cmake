# Shared part of the MinGW-w64 cross toolchains; the per-architecture files set
# PAVRINO_MINGW_TRIPLET, PAVRINO_MINGW_ARCH_FLAGS and CMAKE_SYSTEM_PROCESSOR,
# then include this one.
#
# The -posix thread variant is used for every compiler of a build, and the
# compiler runtime (libgcc, libstdc++, winpthread) is linked statically, so the
# DLL and the test programs depend on system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PAVRINO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PAVRINO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PAVRINO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PAVRINO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# M_PI and the other <cmath> constants, which the native compiler offers by
# default and MinGW-w64 only on request, so that tests build alike on both.
set(CMAKE_C_FLAGS_INIT "${PAVRINO_MINGW_ARCH_FLAGS} -D_USE_MATH_DEFINES")
set(CMAKE_CXX_FLAGS_INIT "${PAVRINO_MINGW_ARCH_FLAGS} -D_USE_MATH_DEFINES")
