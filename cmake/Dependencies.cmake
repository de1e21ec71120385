# Every package the project uses beside the library, found here once for the
# parts being built; the parts link the imported targets. The library itself
# needs none. scripts/install-deps.sh installs them all.
#   PkgConfig::SNDFILE, ::SAMPLERATE   WAV files at 16 kHz: tools, tests, benchmarks
#   PkgConfig::SPANDSP                 independent DTMF and caller-ID codecs: tests, benchmarks, datasheet
#   PkgConfig::FUSE3                   pavrino-emu (optional: without it the emulator is not built)
#   Threads                            pavrino-monitor (its readers, panel and outputs)
#   PkgConfig::SQLITE3                 the call log and pavrino-calls
#   PkgConfig::TOMLPLUSPLUS            the settings file
#   PkgConfig::MOSQUITTO, ::CURL,      the monitor's bridges: MQTT, webhooks (HMAC through libsodium)
#   ::SODIUM
#   OpenSSL::SSL                       the panel's TLS; its login's hashes and tokens through libsodium
#   PkgConfig::SYSTEMD                 readiness and watchdog notices to the service manager
#   GTest::gtest, GTest::gtest_main    the suite; built from its sources in cross builds
#   benchmark::benchmark               the benchmarks
#   Python3::Interpreter               the reference model and the install test
set(pavrino_native_tests OFF)
if(PAVRINO_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  set(pavrino_native_tests ON)
endif()

if(PAVRINO_BUILD_TOOLS OR PAVRINO_BUILD_BENCH OR pavrino_native_tests)
  find_package(PkgConfig REQUIRED)
  # The tools and benchmarks need spandsp and libsamplerate; the suite alone
  # only leaves out its spandsp comparison without them.
  if(PAVRINO_BUILD_TOOLS OR PAVRINO_BUILD_BENCH)
    set(pavrino_audio_required REQUIRED)
  else()
    set(pavrino_audio_required)
  endif()
  pkg_check_modules(SPANDSP ${pavrino_audio_required} IMPORTED_TARGET spandsp)
  pkg_check_modules(SAMPLERATE ${pavrino_audio_required} IMPORTED_TARGET samplerate)
endif()

if(PAVRINO_BUILD_TOOLS)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
  if(NOT WIN32)
    pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
    pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
    pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
    pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
    pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
    pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
    pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
    find_package(OpenSSL 3.0 REQUIRED COMPONENTS SSL)
    find_package(Threads REQUIRED)
  endif()
endif()

if(PAVRINO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(PAVRINO_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # No GoogleTest package for the target system: its sources, built with
    # their own compiler options.
    set(PAVRINO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    add_subdirectory(${PAVRINO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
    if(WIN32)
      find_package(Python3 COMPONENTS Interpreter)
    else()
      find_package(Python3 REQUIRED COMPONENTS Interpreter)
    endif()
  endif()
endif()
