# The compiler settings of the project's own targets, as an interface target
# they link instead of directory-wide options, so that code built inside the
# project from elsewhere (GoogleTest's sources in cross builds) keeps its own:
#   - no floating-point contraction, so that every build and platform
#     computes the detectors' results bit for bit alike;
#   - strict warnings, errors with PAVRINO_WERROR;
#   - AddressSanitizer and UndefinedBehaviorSanitizer with PAVRINO_SANITIZE,
#     libFuzzer's coverage feedback with PAVRINO_FUZZ;
#   - the detectors without their AVX2 path with PAVRINO_FORCE_BASELINE;
#   - the check mode with PAVRINO_CHECK_FAST_PATHS: every fast per-block feed
#     also runs its detector's reference form on a copy of the slot's state
#     and stops the process at the first difference (slow; the sanitizer
#     build has it on).
option(PAVRINO_CHECK_FAST_PATHS "Run every detector's reference form beside its fast path and stop at the first difference" OFF)
add_library(PavrinoBuildOptions INTERFACE)
target_compile_options(PavrinoBuildOptions INTERFACE -ffp-contract=off -Wall -Wextra -Wpedantic -Wshadow
                       $<$<BOOL:${PAVRINO_WERROR}>:-Werror>)
if(PAVRINO_SANITIZE)
  target_compile_options(PavrinoBuildOptions INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                         -fno-omit-frame-pointer)
  target_link_options(PavrinoBuildOptions INTERFACE -fsanitize=address,undefined)
endif()
if(PAVRINO_FUZZ)
  target_compile_options(PavrinoBuildOptions INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(PAVRINO_FORCE_BASELINE)
  target_compile_definitions(PavrinoBuildOptions INTERFACE PAVRINO_FORCE_BASELINE)
endif()
if(PAVRINO_CHECK_FAST_PATHS)
  target_compile_definitions(PavrinoBuildOptions INTERFACE PAVRINO_CHECK_FAST_PATHS)
endif()

# pavrino_link_build_options(DIR): links PavrinoBuildOptions into every
# compiled target defined in DIR and the project's folders below it. Called
# once, after every folder has been added, so that no target of ours can miss
# the settings; folders outside the project's source tree are left alone.
function(pavrino_link_build_options dir)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:PavrinoBuildOptions>)
    endif()
  endforeach()
  get_directory_property(subdirectories DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${subdirectory} NORMALIZE ours)
    if(ours)
      pavrino_link_build_options(${subdirectory})
    endif()
  endforeach()
endfunction()
