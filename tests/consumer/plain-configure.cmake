# A plain configure on a machine without GoogleTest or Google Benchmark: velka's own tree
# configures with the tests and benchmarks off and says why, asking for the tests there stops
# with a message that names what is missing, and a project that adds velka's source tree with
# add_subdirectory configures, builds and runs without building any of velka's tests, benchmarks
# or examples. Run with cmake -P (see tests/CMakeLists.txt) with SOURCE_DIR, WORK_DIR and CXX set.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(missing -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

function(configure name expect_rc)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/${name}"
            "-DCMAKE_CXX_COMPILER=${CXX}" ${missing} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if((expect_rc EQUAL 0 AND NOT rc EQUAL 0) OR (NOT expect_rc EQUAL 0 AND rc EQUAL 0))
    message(FATAL_ERROR "${name}: configure ended with ${rc}:\n${out}\n${err}")
  endif()
  # CMake wraps long messages; words stay in order.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}${err}")
  set(output "${flat}" PARENT_SCOPE)
endfunction()

# 1. velka itself, top level: tests and benchmarks default to off, with one line each.
configure(top-level 0)
foreach(line "VELKA_BUILD_TESTS is OFF: not found: GoogleTest"
             "VELKA_BUILD_BENCH is OFF: not found: Google Benchmark")
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "top-level: no \"${line}\" in:\n${output}")
  endif()
endforeach()
file(STRINGS "${WORK_DIR}/top-level/CMakeCache.txt" cached REGEX "^VELKA_BUILD_(TESTS|BENCH):")
if(NOT cached STREQUAL "VELKA_BUILD_BENCH:BOOL=OFF;VELKA_BUILD_TESTS:BOOL=OFF")
  message(FATAL_ERROR "top-level: the cache holds ${cached}")
endif()
message(STATUS "plain-configure: without GoogleTest the tests are off, and the configure says so")

# 2. Asked for anyway: a clear refusal, not FindGTest's error.
configure(tests-asked-for 1 -DVELKA_BUILD_TESTS=ON)
string(FIND "${output}"
       "VELKA_BUILD_TESTS is ON, but this was not found: GoogleTest (libgtest-dev)" at)
if(at EQUAL -1)
  message(FATAL_ERROR "tests-asked-for: no clear message in:\n${output}")
endif()
message(STATUS "plain-configure: tests asked for without GoogleTest stop with a clear message")

# 3. A host project that adds velka's source tree, and loaded jsoncpp before.
set(build "${WORK_DIR}/add_subdirectory")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer" -B "${build}"
          "-DCMAKE_CXX_COMPILER=${CXX}" -DVELKA_CONSUMER_ORDER=add_subdirectory
          "-DVELKA_SOURCE_DIR=${SOURCE_DIR}" ${missing}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "add_subdirectory: the host project did not configure (${rc})")
endif()
file(STRINGS "${build}/CMakeCache.txt" cached REGEX "^VELKA_BUILD_(TESTS|BENCH|EXAMPLES):")
set(off "VELKA_BUILD_BENCH:BOOL=OFF;VELKA_BUILD_EXAMPLES:BOOL=OFF;VELKA_BUILD_TESTS:BOOL=OFF")
if(NOT cached STREQUAL off)
  message(FATAL_ERROR "add_subdirectory: the cache holds ${cached}")
endif()
# A few jobs, beside the other tests that ctest runs at the same time.
execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" --target consumer --parallel 4
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "add_subdirectory: the host project did not build (${rc})")
endif()
execute_process(COMMAND "${build}/bin/consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer: ok\n$")
  message(FATAL_ERROR "add_subdirectory: the program failed (${rc}): ${out}")
endif()
message(STATUS "plain-configure: a host project built velka from source and ran the program")
