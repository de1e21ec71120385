# Windows programs of a cross build run under Wine: ctest starts each one
# through a wrapper that uses a Wine prefix inside the build tree.
find_program(PAVRINO_WINE NAMES wine DOC "Wine, to run the Windows tests")
if(NOT PAVRINO_WINE)
  message(WARNING "wine not found: the Windows programs build, but their tests cannot run")
  set(PAVRINO_WINE wine)
endif()
find_program(PAVRINO_WINESERVER NAMES wineserver PATHS /usr/lib/wine /usr/lib/wine64 DOC "Wine's server")
if(NOT PAVRINO_WINESERVER)
  set(PAVRINO_WINESERVER wineserver)
endif()

set(PAVRINO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# Windows path of the build's source folder, where PavrinoDevice.dll lands.
string(REPLACE "/" "\\" PAVRINO_WINE_PATH "Z:${CMAKE_BINARY_DIR}/src")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# pavrino_windows_path(VAR PATH): PATH as the Windows programs under Wine see it.
function(pavrino_windows_path var path)
  set(${var} "Z:${path}" PARENT_SCOPE)
endfunction()
