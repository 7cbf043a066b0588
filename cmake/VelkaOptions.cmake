# Warning and sanitizer flags shared by every target of this project (not exported).
add_library(velka_build_flags INTERFACE)
target_compile_options(velka_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(VELKA_WARNINGS_AS_ERRORS)
  target_compile_options(velka_build_flags INTERFACE -Werror)
endif()

# clang's thread-safety analysis, for the sources whose locks are annotated (the transport): what a
# comment calls "guarded by" is checked there by the compiler. Other compilers have no such check.
set(VELKA_THREAD_SAFETY_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VELKA_THREAD_SAFETY_OPTIONS -Wthread-safety)
endif()

if(VELKA_SANITIZE STREQUAL "address")
  set(_velka_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(VELKA_SANITIZE STREQUAL "thread")
  set(_velka_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELKA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELKA_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_velka_san)
  add_compile_options(${_velka_san})
  add_link_options(${_velka_san})
endif()
