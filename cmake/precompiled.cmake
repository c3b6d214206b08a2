# Precompiled headers and the compile settings of test code.
#
# Every package library reuses one precompiled header of the heavy headers the product
# shares (pch/library.h), every test executable another (pch/tests.h). Test code is mostly
# GoogleTest and GoogleMock templates: it is compiled for a quick build (-Og), while the
# product code the tests link keeps its optimisation. Test support libraries and helper
# programs, which carry real traffic, are not test code and are compiled as the product is.
set(TRELM_TEST_OPTIMIZATION -Og)

add_library(trelm_library_pch OBJECT ${PROJECT_SOURCE_DIR}/pch/empty.cpp)
target_link_libraries(trelm_library_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(trelm_library_pch PRIVATE ${PROJECT_SOURCE_DIR}/pch/library.h)

add_library(trelm_test_pch OBJECT ${TRELM_LIBCXX_EXCLUDED} ${PROJECT_SOURCE_DIR}/pch/empty.cpp)
target_link_libraries(trelm_test_pch PRIVATE GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
target_compile_options(trelm_test_pch PRIVATE ${TRELM_TEST_OPTIMIZATION})
target_precompile_headers(trelm_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/pch/tests.h)

# Compiles a package's library with the product's shared precompiled header (and so with
# the settings of the libraries whose headers it holds).
function(trelm_library_sources target)
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${target} REUSE_FROM trelm_library_pch)
endfunction()

# Compiles the sources of a test executable as test code (above).
function(trelm_test_sources target)
  target_link_libraries(${target} PRIVATE GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(${target} PRIVATE ${TRELM_TEST_OPTIMIZATION})
  target_precompile_headers(${target} REUSE_FROM trelm_test_pch)
endfunction()
