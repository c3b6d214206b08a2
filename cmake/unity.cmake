# Unity batches: the .cpp files of a target compiled a few at a time as one object.
#
# Most of a small file's compile time is what it shares with its neighbours: loading the
# precompiled header, and instantiating the same fmt, GoogleTest, nlohmann/json and
# std::expected templates again. Compiled together, four to eight files cost about half of
# what they cost one by one. cmake/unity_batches.py groups each registered target's files
# once the whole tree is configured, by size (a budget in bytes of code per batch) and so
# that no two files meet whose private names (anonymous namespaces, statics, aliases) the
# other uses; files that define macros or open a namespace with a using directive are
# compiled alone. A new file joins a batch at the next configure, which adding a file
# triggers; the "unity.batches" test fails when an edit since then brought two names
# together, and a configure regroups them.
#
# The batch files include their members by a path relative to the build folder, so a fresh
# clone laid out alike reuses the compiler cache of an earlier one.
option(TRELM_UNITY_BUILD "compile the files of each target in batches" ON)
set(TRELM_UNITY_DIR ${PROJECT_BINARY_DIR}/unity)

# A target with the property TRELM_UNITY_SKIP keeps its files one object each.
# Registers a target whose .cpp files (those of the tree, TRELM_CCACHE_ROOT) are batched, with
# batches of at most budget bytes of code.
function(trelm_unity target budget)
  if(TRELM_UNITY_BUILD)
    set_property(GLOBAL APPEND PROPERTY TRELM_UNITY_TARGETS ${target})
    set_property(TARGET ${target} PROPERTY TRELM_UNITY_BUDGET ${budget})
  endif()
endfunction()

function(trelm_write_unity_batches)
  get_property(targets GLOBAL PROPERTY TRELM_UNITY_TARGETS)
  if(NOT targets)
    return()
  endif()
  list(REMOVE_DUPLICATES targets)
  set(request "")
  foreach(target ${targets})
    get_target_property(skip ${target} TRELM_UNITY_SKIP)
    if(skip)
      continue()
    endif()
    get_target_property(budget ${target} TRELM_UNITY_BUDGET)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(batched_${target})
    foreach(source ${sources})
      if(source MATCHES "\\.cpp$" AND NOT source MATCHES "\\$<")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
        if(NOT generated)
          list(APPEND batched_${target} ${source})
          string(APPEND request "${target}\t${budget}\t${path}\n")
        endif()
      endif()
    endforeach()
  endforeach()
  file(WRITE ${TRELM_UNITY_DIR}/request.txt "${request}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${TRELM_CCACHE_ROOT}/cmake/unity_batches.py)
  execute_process(
    COMMAND python3 ${TRELM_CCACHE_ROOT}/cmake/unity_batches.py ${TRELM_CCACHE_ROOT}
            ${TRELM_UNITY_DIR} ${TRELM_UNITY_DIR}/request.txt
    COMMAND_ERROR_IS_FATAL ANY)
  include(${TRELM_UNITY_DIR}/batches.cmake)
  foreach(target ${targets})
    if(NOT DEFINED unity_sources_${target})
      continue()
    endif()
    set(new_sources ${unity_sources_${target}})
    get_target_property(sources ${target} SOURCES)
    list(REMOVE_ITEM sources ${batched_${target}})
    set_property(TARGET ${target} PROPERTY SOURCES ${sources} ${new_sources})
    set(unity_files ${new_sources})
    list(FILTER unity_files INCLUDE REGEX "^${TRELM_UNITY_DIR}/")
    if(unity_files AND CMAKE_CXX_COMPILER_ID STREQUAL GNU)
      # g++ takes a type in an anonymous namespace held by a type of an included file for
      # the header fault this warning is for; in a batch every member is an included file.
      set_source_files_properties(${unity_files} TARGET_DIRECTORY ${target}
        PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL trelm_write_unity_batches)

if(TRELM_UNITY_BUILD)
  add_test(NAME unity.batches
           COMMAND python3 ${TRELM_CCACHE_ROOT}/cmake/unity_batches.py --check
                   ${TRELM_CCACHE_ROOT} ${TRELM_UNITY_DIR})
  add_test(NAME unity.scanner COMMAND python3 ${TRELM_CCACHE_ROOT}/cmake/unity_batches_test.py)
  set_tests_properties(unity.batches unity.scanner PROPERTIES LABELS unit)
endif()
