# velka_part(<option> <doc> [TOP_LEVEL_ONLY] NEEDS <found> <what> [<found> <what>]...)
#
# Declares the cache option <option> for a part that needs packages beyond the library's own: the
# tests, the benchmarks, a backend. Each <found> names a variable that is true when one thing the
# part needs was found (the caller looks for it, quietly, before calling); <what> names that thing
# and the Debian package that gives it.
#
# Not set by the user, the option defaults to ON only when everything the part needs was found
# and, with TOP_LEVEL_ONLY, velka is the top-level project (a project that adds velka with
# add_subdirectory does not build velka's tests); otherwise to OFF, with one status line that
# names what is missing. Set to ON while something is missing, the configure stops with a message
# that names it, never with a package's own not-found error deep inside the tree.
function(velka_part option doc)
  cmake_parse_arguments(ARG "TOP_LEVEL_ONLY" "" "NEEDS" ${ARGN})
  set(_missing "")
  while(ARG_NEEDS)
    list(POP_FRONT ARG_NEEDS _found _what)
    if(NOT ${_found})
      list(APPEND _missing "${_what}")
    endif()
  endwhile()
  list(JOIN _missing ", " _missing_text)

  if(_missing)
    set(_default OFF)
  else()
    set(_default ON)
  endif()
  if(ARG_TOP_LEVEL_ONLY AND NOT PROJECT_IS_TOP_LEVEL)
    set(_default OFF)
  elseif(_missing AND NOT DEFINED CACHE{${option}})
    message(STATUS "velka: ${option} is OFF: not found: ${_missing_text} "
                   "(install what is missing and configure with -D${option}=ON)")
  endif()
  # A value already in the cache (the user's, or an earlier configure's) stays.
  option(${option} "${doc}" ${_default})
  if(${option} AND _missing)
    message(FATAL_ERROR "velka: ${option} is ON, but this was not found: ${_missing_text}. "
                        "Install what is missing (scripts/install-deps.sh installs everything) "
                        "or configure with -D${option}=OFF.")
  endif()
endfunction()
