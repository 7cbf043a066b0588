# Installs the built tree into a scratch prefix, checks the shared object's name and the licence
# there, then builds and runs tests/consumer against it: through find_package in every
# VELKA_CONSUMER_ORDER that uses an installed velka, with the compiler CXX, and through
# pkg-config by running the README's own lines. Nothing may come from LD_LIBRARY_PATH: each
# program must find libvelka.so by what its build line gave it. Run with cmake -P (see
# tests/CMakeLists.txt, and .ci/run, which runs it where only the build packages are installed)
# with SOURCE_DIR, BINARY_DIR, WORK_DIR and CXX set.
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{PKG_CONFIG_PATH})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BINARY_DIR}" --prefix "${prefix}")

# 0. The SONAME follows the package's compatibility rule: while the version is 0.x the same minor
# version is required, so both numbers are in the name; from 1.0 on the major version alone.
include("${prefix}/lib/cmake/velka/velkaConfigVersion.cmake")
if(PACKAGE_VERSION MATCHES "^0\\.([0-9]+)")
  set(soname "libvelka.so.0.${CMAKE_MATCH_1}")
else()
  string(REGEX REPLACE "\\..*" "" major "${PACKAGE_VERSION}")
  set(soname "libvelka.so.${major}")
endif()
execute_process(COMMAND objdump -p "${prefix}/lib/libvelka.so" OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE rc)
string(REPLACE "." "\\." soname_pattern "${soname}")
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "SONAME +${soname_pattern}\n")
  message(FATAL_ERROR "the installed libvelka.so of ${PACKAGE_VERSION} is not named ${soname}")
endif()
if(NOT EXISTS "${prefix}/share/doc/velka/LICENSE")
  message(FATAL_ERROR "no licence at ${prefix}/share/doc/velka/LICENSE")
endif()
message(STATUS "consumer: ${soname} and share/doc/velka/LICENSE installed")

# 1. find_package, in each order the consumer project knows.
foreach(order velka-first jsoncpp-first subdirectories)
  set(build "${WORK_DIR}/cmake-${order}")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer" -B "${build}"
      "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DVELKA_CONSUMER_ORDER=${order}")
  run(${CMAKE_COMMAND} --build "${build}")
  file(GLOB programs "${build}/bin/*")
  list(LENGTH programs count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${order}: no program was built in ${build}/bin")
  endif()
  foreach(program IN LISTS programs)
    run("${program}")
  endforeach()
  message(STATUS "consumer: ${order} configured, built and ran ${count} program(s)")
endforeach()

# 2. pkg-config: the README's lines as they stand, with the scratch prefix for /opt/velka and
# main.cpp as app.cpp. They end by running the program, whose last words must be there.
file(READ "${SOURCE_DIR}/README.md" readme)
if(NOT readme MATCHES "<!-- install_consumer [^\n]*-->\n\n((    [^\n]*\n)+)")
  message(FATAL_ERROR "README.md has no marked pkg-config block for this test to run")
endif()
string(REGEX REPLACE "(^|\n)    " "\\1" lines "${CMAKE_MATCH_1}")
string(REPLACE "/opt/velka" "${prefix}" lines "${lines}")
set(pc "${WORK_DIR}/pkg-config")
file(MAKE_DIRECTORY "${pc}")
file(COPY_FILE "${SOURCE_DIR}/tests/consumer/main.cpp" "${pc}/app.cpp")
file(WRITE "${pc}/readme-lines.sh" "${lines}")
execute_process(COMMAND sh -ex readme-lines.sh WORKING_DIRECTORY "${pc}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${err}${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer: ok\n$")
  message(FATAL_ERROR "the README's pkg-config lines did not build and run the program (${rc})")
endif()
message(STATUS "consumer: the README's pkg-config lines built and ran the program")
