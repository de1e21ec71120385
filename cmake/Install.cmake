# cmake --install: the public headers, the shared and the static library, the
# CMake package, the pkg-config file, the tools and their manual pages.
include(CMakePackageConfigHelpers)

set(PAVRINO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PavrinoDevice)
set(PAVRINO_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})  # where the package finds PavrinoDevice.lib

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pavrino ${PROJECT_BINARY_DIR}/include/pavrino
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development FILES_MATCHING PATTERN "*.h")

install(TARGETS PavrinoDevice EXPORT PavrinoDeviceTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(TARGETS PavrinoDeviceStatic EXPORT PavrinoDeviceTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(EXPORT PavrinoDeviceTargets NAMESPACE PavrinoDevice:: DESTINATION ${PAVRINO_CMAKE_DIR}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PavrinoDeviceConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/PavrinoDeviceConfig.cmake INSTALL_DESTINATION ${PAVRINO_CMAKE_DIR}
                              PATH_VARS PAVRINO_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PavrinoDeviceConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/PavrinoDeviceConfig.cmake ${PROJECT_BINARY_DIR}/PavrinoDeviceConfigVersion.cmake
        DESTINATION ${PAVRINO_CMAKE_DIR} COMPONENT Development)

# The pkg-config file finds the prefix from its own place, so that the tree
# works wherever `cmake --install --prefix` put it.
file(RELATIVE_PATH PAVRINO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/PavrinoDevice.pc.in ${PROJECT_BINARY_DIR}/PavrinoDevice.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/PavrinoDevice.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)

# What a host developer reads: the API, the report grammar, the host example;
# the Windows SDK's own README at the top of its archive. What a user of the
# tools reads without the source tree: the monitor's outputs and panel, the
# emulator's scenario language.
install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/docs/report-grammar.md
        ${PROJECT_SOURCE_DIR}/examples/host.c DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/monitor.md ${PROJECT_SOURCE_DIR}/docs/scenarios.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Tools)
endif()
# The call model, the call log and the settings file, beside the Linux tools.
if(TARGET pavrino-calls)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/calls.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Tools)
endif()
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-sdk.md DESTINATION . RENAME README.md COMPONENT Development)
endif()

# The tools, each with a manual page made by help2man from its --help.
set(PAVRINO_TOOLS)
foreach(tool pavrino-host pavrino-monitor pavrino-analyze pavrino-emu pavrino-calls)
  if(TARGET ${tool})
    list(APPEND PAVRINO_TOOLS ${tool})
  endif()
endforeach()
install(TARGETS ${PAVRINO_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
find_program(PAVRINO_HELP2MAN help2man DOC "help2man, to make the tools' manual pages")
if(PAVRINO_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(pavrino_man_pavrino-host "the smallest host of PavrinoDevice: opens a device and prints its reports")
  set(pavrino_man_pavrino-monitor "polls PavrinoDevice devices and prints their events")
  set(pavrino_man_pavrino-analyze "what the PavrinoDevice poll reports on recordings")
  set(pavrino_man_pavrino-emu "emulated PavrinoDevice devices on FUSE, playing a scenario")
  set(pavrino_man_pavrino-calls "the PavrinoDevice call log: calls listed, shown, exported, summed up and pruned")
  # SEE ALSO: the other tools, then (after the bar) the documents installed beside them.
  set(pavrino_see_pavrino-host "pavrino-monitor pavrino-emu|api.md (the five operations, their buffers and results), report-grammar.md, host.c (this program's source)")
  set(pavrino_see_pavrino-monitor "pavrino-analyze pavrino-emu pavrino-host|monitor.md (the text, JSON and raw outputs, the recordings and their JSON files, the panel, its login and TLS, the bridges and the central view), report-grammar.md")
  set(pavrino_see_pavrino-analyze "pavrino-monitor pavrino-emu|monitor.md (the recordings it reads, the caller-ID field names)")
  set(pavrino_see_pavrino-emu "pavrino-monitor pavrino-host|scenarios.md (the scenario language, its faults)")
  set(pavrino_see_pavrino-calls "pavrino-monitor|calls.md (the call model's rules, the database and its schema, the settings file)")
  set(pages)
  foreach(tool IN LISTS PAVRINO_TOOLS)
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    set(see ${PROJECT_BINARY_DIR}/man/${tool}.h2m)
    string(REPLACE "|" ";" see_parts "${pavrino_see_${tool}}")
    list(GET see_parts 0 others)
    list(GET see_parts 1 documents)
    string(REPLACE " " " (1),\n.BR " others "${others}")
    file(WRITE ${see} "[SEE ALSO]\n.BR ${others} (1)\n.PP\nIn share/doc/PavrinoDevice/ of the prefix the tools are installed in: ${documents}.\n")
    add_custom_command(OUTPUT ${page}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${PAVRINO_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
                               "--name=${pavrino_man_${tool}}" --include=${see} --output=${page} $<TARGET_FILE:${tool}>
                       DEPENDS ${tool} ${see} VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
elseif(NOT CMAKE_CROSSCOMPILING)
  message(STATUS "help2man not found: the tools' manual pages are not made (scripts/install-deps.sh installs it)")
endif()

# The Windows SDK: `cpack` in a cross build packs the install tree into
# PavrinoDevice-<version>-win32.zip (or -win64.zip); `make windows-sdk` does both.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(pavrino_sdk_arch win64)
  else()
    set(pavrino_sdk_arch win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME PavrinoDevice)
  set(CPACK_PACKAGE_VENDOR PavrinoDevice)
  set(CPACK_PACKAGE_FILE_NAME PavrinoDevice-${PROJECT_VERSION}-${pavrino_sdk_arch})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_STRIP_FILES ON)  # the DLL and pavrino-host.exe without their debugging sections
  include(CPack)
endif()

# The monitor's systemd unit, its ExecStart made at install time so that it
# names the installed monitor wherever `cmake --install --prefix` put it.
if(TARGET pavrino-monitor AND NOT WIN32)
  set(PAVRINO_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Folder of the systemd unit, below the prefix")
  set(pavrino_unit ${PROJECT_BINARY_DIR}/service/pavrino-monitor.service)
  install(CODE "set(PAVRINO_MONITOR_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pavrino-monitor\")
configure_file(\"${PROJECT_SOURCE_DIR}/tools/service/pavrino-monitor.service.in\" \"${pavrino_unit}\" @ONLY)"
          COMPONENT Tools)
  install(FILES ${pavrino_unit} DESTINATION ${PAVRINO_SYSTEMD_UNIT_DIR} COMPONENT Tools)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/service/pavrino.sysusers DESTINATION lib/sysusers.d RENAME pavrino.conf
          COMPONENT Tools)
endif()
