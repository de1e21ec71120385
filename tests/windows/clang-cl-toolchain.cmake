# A host developer's MSVC-style toolchain without Visual Studio: clang-cl
# compiles, lld-link links, for the triple in PAVRINO_MSVC_TARGET
# (i686-pc-windows-msvc or x86_64-pc-windows-msvc). No MSVC C library or
# Windows SDK is at hand: the C headers are MinGW-w64's (-imsvc), and a
# program links nothing by default; it brings its own entry point and an
# import library of msvcrt.dll (msvc_entry.c, msvcrt.def).
set(CMAKE_SYSTEM_NAME Windows)
set(llvm /usr/lib/llvm-14/bin)
set(CMAKE_C_COMPILER ${llvm}/clang-cl)
set(CMAKE_LINKER ${llvm}/lld-link)
set(CMAKE_AR ${llvm}/llvm-lib)
set(CMAKE_RC_COMPILER ${llvm}/llvm-rc)
set(CMAKE_MT ${llvm}/llvm-mt)
# The cache carries the triple into the compiler checks' own projects.
set(PAVRINO_MSVC_TARGET "$ENV{PAVRINO_MSVC_TARGET}" CACHE STRING "clang's target triple")
set(CMAKE_C_COMPILER_TARGET ${PAVRINO_MSVC_TARGET})
set(CMAKE_C_FLAGS_INIT "/GS- -imsvc /usr/share/mingw-w64/include -D__USE_MINGW_ANSI_STDIO=0")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "no kernel32.lib and the like: there are none" FORCE)
# The checks cannot link a program without the host's entry point.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
