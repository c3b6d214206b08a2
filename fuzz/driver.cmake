# Builds the libFuzzer targets of fuzz/ with clang 16 and libc++ into build/fuzz, and
# registers a short run of each as a test (label "fuzz"). The fuzz build is not part of
# the default build: the "fuzz.build" test builds it first (ccache keeps it quick), so
# the suite builds and runs it, and everyday builds stay g++ only.
find_program(TRELM_FUZZ_CXX clang++-16)
find_program(TRELM_FUZZ_CC clang-16)
if(NOT TRELM_FUZZ_CXX OR NOT TRELM_FUZZ_CC)
  message(STATUS "clang-16 not found: no fuzz targets")
  return()
endif()

include(ExternalProject)
set(fuzz_binary_dir ${PROJECT_BINARY_DIR}/fuzz)
ExternalProject_Add(trelm_fuzz
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
  BINARY_DIR ${fuzz_binary_dir}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TRELM_FUZZ_CXX} -DCMAKE_C_COMPILER=${TRELM_FUZZ_CC}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${fuzz_binary_dir}
  INSTALL_COMMAND ""
  BUILD_ALWAYS TRUE
  EXCLUDE_FROM_ALL TRUE)

# Most end-to-end tests wait on timers and peers: the fuzz build, the suite's one long
# stretch of compiling, runs beside them at the lowest priority and so takes only the CPU
# they leave idle, instead of a setup step of its own before any test starts. It starts
# first (the highest cost), so that the targets it builds do not run last.
add_test(NAME fuzz.build COMMAND nice -n 19 ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target trelm_fuzz)
set_tests_properties(fuzz.build PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz_targets TIMEOUT 1800 COST 2000)

# The YAML targets may grow inputs to 64 KiB, and run once each on generated inputs of
# hundreds of kilobytes whose cost once grew faster than their size.
include(${CMAKE_CURRENT_LIST_DIR}/yaml_inputs.cmake)
set(yaml_inputs ${fuzz_binary_dir}/yaml-inputs)
trelm_write_yaml_inputs(${yaml_inputs})
foreach(target yaml yaml_edit)
  set(max_len_${target} 65536)
  file(GLOB inputs ${yaml_inputs}/${target}/*)
  add_test(NAME fuzz.${target}.large
           COMMAND ${fuzz_binary_dir}/fuzz_${target} -timeout=30 -rss_limit_mb=2048 ${inputs})
  set_tests_properties(fuzz.${target}.large PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_targets
                       TIMEOUT 120)
endforeach()

# A configuration as large as the setup editors read.
set(max_len_transport_replace 65536)

# The readers of replies, requests and state files take inputs as long as the largest the
# product lets them read.
foreach(target servers_request core_replies status_probe guardian_state local_settings
               hook_output core_records release release_manifest helper_protocol
               fleet_records fleet_blobs plist_strings macos_package guardian_protocol
               recovery_descriptor menu_status)
  set(max_len_${target} 1048576)
endforeach()
# Answers of the Guardian up to twice the longest head the menu-bar application takes.
set(max_len_menu_response_head 65536)

# How long each target runs in the suite; run one longer by hand (README).
set(TRELM_FUZZ_SECONDS 8 CACHE STRING "seconds each fuzz target runs in the suite")
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
foreach(target ${trelm_fuzz_targets})
  set(corpus ${fuzz_binary_dir}/corpus/${target})
  file(MAKE_DIRECTORY ${corpus})
  set(max_len 4096)
  if(DEFINED max_len_${target})
    set(max_len ${max_len_${target}})
  endif()
  add_test(NAME fuzz.${target}
           COMMAND ${fuzz_binary_dir}/fuzz_${target} -max_total_time=${TRELM_FUZZ_SECONDS}
                   -max_len=${max_len} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                   ${corpus} ${PROJECT_SOURCE_DIR}/fuzz/seeds/${target})
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_targets
                       TIMEOUT 120)
endforeach()
