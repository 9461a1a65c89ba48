# Warnings are errors in every configuration. Clang additionally checks the
# thread-safety annotations of platform/thread_annotations.h.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wimplicit-fallthrough -Wformat=2
  # C++ only: gcc refuses it for the C of the file-manager modules.
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Wthread-safety-beta)
endif()
