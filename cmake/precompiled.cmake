# Precompiled headers and the compile settings of test code.
#
# Every package library reuses one precompiled header of the heavy headers the product
# shares (pch/library.h), every test executable another (pch/tests.h). Each comes in two
# forms, with nlohmann/json and without: g++ finishes a precompiled header's pending
# template instantiations at the end of every file that includes it, which for
# nlohmann/json is about two seconds a file, so only the files that include nlohmann/json
# (directly or through our headers, found by cmake/json_users.py at configure time) take
# the form that holds it. A file that starts to include nlohmann/json after the configure
# still builds: it parses the header itself until the next configure.
#
# Test code is mostly GoogleTest and GoogleMock templates: it is compiled for a quick
# build (-Og), while the product code the tests link keeps its optimisation. Test support
# libraries and helper programs, which carry real traffic, are not test code and are
# compiled as the product is.
set(TRELM_TEST_OPTIMIZATION -Og)

# Unity batch budgets, in bytes of code (cmake/unity.cmake), sized from a two-core build's
# times so that a batch compiles in about 13 s there: a byte of a file that includes
# nlohmann/json costs about twice as much as one of any other.
set(TRELM_UNITY_LIBRARY_BYTES 14000)
set(TRELM_UNITY_JSON_LIBRARY_BYTES 7500)
set(TRELM_UNITY_TEST_BYTES 18000)
set(TRELM_UNITY_JSON_TEST_BYTES 10000)

execute_process(
  COMMAND python3 ${PROJECT_SOURCE_DIR}/cmake/json_users.py ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE TRELM_JSON_USERS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" TRELM_JSON_USERS "${TRELM_JSON_USERS}")

# Test code's headers are left out of the libc++ build, which builds no tests.
function(trelm_pch_target name header)
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  set(excluded)
  if(P_TESTS)
    set(excluded ${TRELM_LIBCXX_EXCLUDED})
  endif()
  add_library(${name} OBJECT ${excluded} ${PROJECT_SOURCE_DIR}/pch/empty.cpp)
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json ${P_UNPARSED_ARGUMENTS})
  trelm_precompile_header(${name} ${PROJECT_SOURCE_DIR}/pch/${header})
endfunction()
trelm_pch_target(trelm_library_pch library.h)
trelm_pch_target(trelm_library_json_pch library_json.h)
trelm_pch_target(trelm_test_pch tests.h TESTS GTest::gmock)
trelm_pch_target(trelm_test_json_pch tests_json.h TESTS GTest::gmock)
target_compile_options(trelm_test_pch PRIVATE ${TRELM_TEST_OPTIMIZATION})
target_compile_options(trelm_test_json_pch PRIVATE ${TRELM_TEST_OPTIMIZATION})

# Moves the files of the list named by sources_var that include nlohmann/json to the list
# named by json_var.
function(trelm_take_json_users sources_var json_var)
  set(light)
  set(json)
  foreach(source ${${sources_var}})
    if(source IN_LIST TRELM_JSON_USERS)
      list(APPEND json ${source})
    else()
      list(APPEND light ${source})
    endif()
  endforeach()
  set(${sources_var} ${light} PARENT_SCOPE)
  set(${json_var} ${json} PARENT_SCOPE)
endfunction()

# Compiles a library's sources with the product's shared precompiled header (and so with
# the settings of the libraries whose headers it holds): the form with nlohmann/json, or
# with LIGHT the form without.
function(trelm_library_sources target)
  cmake_parse_arguments(S "LIGHT" "" "" ${ARGN})
  set(pch trelm_library_json_pch)
  set(budget ${TRELM_UNITY_JSON_LIBRARY_BYTES})
  if(S_LIGHT)
    set(pch trelm_library_pch)
    set(budget ${TRELM_UNITY_LIBRARY_BYTES})
  endif()
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  trelm_reuse_precompiled_header(${target} ${pch})
  trelm_unity(${target} ${budget})
endfunction()

# Compiles the sources of a test executable as test code (above); LIGHT as for libraries.
function(trelm_test_sources target)
  cmake_parse_arguments(S "LIGHT" "" "" ${ARGN})
  set(pch trelm_test_json_pch)
  set(budget ${TRELM_UNITY_JSON_TEST_BYTES})
  if(S_LIGHT)
    set(pch trelm_test_pch)
    set(budget ${TRELM_UNITY_TEST_BYTES})
  endif()
  target_link_libraries(${target} PRIVATE GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(${target} PRIVATE ${TRELM_TEST_OPTIMIZATION})
  trelm_reuse_precompiled_header(${target} ${pch})
  trelm_unity(${target} ${budget})
  trelm_use_test_paths(${target})
endfunction()
