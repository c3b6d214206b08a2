# Compiles through ccache when it is installed, set so that a fresh clone elsewhere on the
# same machine reuses what an earlier clone compiled: paths are taken relative to the
# tree's root (TRELM_CCACHE_ROOT), the objects name no absolute path (-ffile-prefix-map),
# and precompiled headers are cached too. Depend mode takes the included files from the
# compiler's dependency output (-MD) instead of running the preprocessor first: a fresh
# clone misses on every file, and each miss cost a preprocessor run besides the compile.
find_program(TRELM_CCACHE ccache)
if(TRELM_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher env CCACHE_BASEDIR=${TRELM_CCACHE_ROOT} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${TRELM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()

# Precompiles header (a path) for target. CMake's wrapper around a precompiled header
# includes it by absolute path, and the wrapper's text is part of every including object's
# cache key: named by file name alone, from an include folder that ccache takes relative to
# the tree's root, the wrapper reads the same in every clone. Targets that REUSE_FROM this
# one get the folder too (trelm_reuse_precompiled_header), in case the compiler ever reads
# the wrapper's text instead of the precompiled form.
function(trelm_precompile_header target header)
  cmake_path(GET header PARENT_PATH folder)
  cmake_path(GET header FILENAME name)
  target_include_directories(${target} PRIVATE ${folder})
  target_precompile_headers(${target} PRIVATE "\"${name}\"")
  set_property(TARGET ${target} PROPERTY TRELM_PCH_FOLDER ${folder})
endfunction()

# Compiles target with the precompiled header of pch_target (trelm_precompile_header).
function(trelm_reuse_precompiled_header target pch_target)
  get_target_property(folder ${pch_target} TRELM_PCH_FOLDER)
  target_include_directories(${target} PRIVATE ${folder})
  target_precompile_headers(${target} REUSE_FROM ${pch_target})
endfunction()
