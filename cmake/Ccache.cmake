# juce_core uses __TIME__, so ccache needs time_macros sloppiness, which this
# ccache only reads from the environment. The base dir keeps hits across
# checkouts in different folders.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_korvane_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=time_macros
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_korvane_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_korvane_launcher})
endif()
