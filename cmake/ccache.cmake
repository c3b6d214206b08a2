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
