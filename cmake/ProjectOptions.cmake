# One INTERFACE target that every project target links: warnings as errors,
# and source locations relative to the project root so that no path of the
# build machine ends up in a message or a binary. It gives no include root:
# each library exports only its own include/ folder, so a file reaches only
# the headers of the libraries its target links.
add_library(korvane_project INTERFACE)
target_compile_options(korvane_project INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(korvane_project INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS)

if(KORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVANE_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(KORVANE_TSAN)
    message(FATAL_ERROR "KORVANE_FUZZ cannot be combined with KORVANE_TSAN")
  endif()
  # Everything is instrumented for coverage; only the targets link libFuzzer's
  # main. POCO's HTTPResponse::getStatus, inlined into our code, stores any
  # number a server sends (583, say) in its status enumeration; the enum check
  # would stop every campaign there, inside POCO, so it is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=enum
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVANE_SANITIZE AND KORVANE_TSAN)
  message(FATAL_ERROR "KORVANE_SANITIZE and KORVANE_TSAN cannot be combined")
endif()
if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# GCC 12 reports maybe-uninitialized false positives inside Boost and the
# standard library once sanitizer instrumentation changes its inlining. Clang
# has no such warning and refuses the unknown option under -Werror.
if((KORVANE_SANITIZE OR KORVANE_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(korvane_project INTERFACE -Wno-error=maybe-uninitialized)
endif()
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Third-party headers are system headers: their warnings are not ours.
function(korvane_target target)
  target_link_libraries(${target} PRIVATE korvane_project)
endfunction()
