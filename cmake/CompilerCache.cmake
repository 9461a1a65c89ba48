# Builds through ccache when it is installed: CI clones the tree afresh into
# another folder for every run, and the scripts build the same sources in
# several trees (packages, three configurations). Paths under the source tree
# are hashed relative to it and the build folder is left out of the hash, so
# a clone elsewhere reuses what an earlier clone compiled. The cache lives
# where ccache keeps it by default ($CCACHE_DIR or ~/.cache/ccache), outside
# every tree. BV_COMPILER_CACHE=OFF builds without it.
option(BV_COMPILER_CACHE "Compile through ccache when it is installed" ON)
if(BV_COMPILER_CACHE AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(BV_CCACHE ccache)
  if(BV_CCACHE)
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
                 ${BV_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()
