include(CMakePackageConfigHelpers)

install(TARGETS velka EXPORT velkaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public set: every header a consumer may include, at the same sub-path it has under src/.
foreach(_hdr IN LISTS VELKA_PUBLIC_HEADERS)
  get_filename_component(_dir "${_hdr}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/src/${_hdr}"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/velka/${_dir}")
endforeach()

set(VELKA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/velka")
install(EXPORT velkaTargets NAMESPACE velka:: DESTINATION "${VELKA_CMAKE_DIR}")
configure_package_config_file(cmake/velkaConfig.cmake.in
  "${PROJECT_BINARY_DIR}/velkaConfig.cmake" INSTALL_DESTINATION "${VELKA_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velkaConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/velkaConfig.cmake" "${PROJECT_BINARY_DIR}/velkaConfigVersion.cmake"
        DESTINATION "${VELKA_CMAKE_DIR}")

# libpq is linked privately, like glog and SQLite: only a static link needs it.
set(VELKA_PC_LIBPQ "")
if(VELKA_WITH_POSTGRESQL)
  set(VELKA_PC_LIBPQ " -lpq")
endif()
file(RELATIVE_PATH VELKA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/velka.pc.in "${PROJECT_BINARY_DIR}/velka.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/velka.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
