include(CMakePackageConfigHelpers)

install(TARGETS velka EXPORT velkaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public set: every header a consumer may include, at its sub-path under include/velka/.
foreach(_hdr _file IN ZIP_LISTS VELKA_PUBLIC_HEADERS VELKA_PUBLIC_HEADER_FILES)
  get_filename_component(_dir "${_hdr}" DIRECTORY)
  install(FILES "${_file}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/velka/${_dir}")
endforeach()

# The licence beside the library, under velka's own name whatever project velka is built in.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/velka")

set(VELKA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/velka")
install(EXPORT velkaTargets NAMESPACE velka:: DESTINATION "${VELKA_CMAKE_DIR}")
configure_package_config_file(cmake/velkaConfig.cmake.in
  "${PROJECT_BINARY_DIR}/velkaConfig.cmake" INSTALL_DESTINATION "${VELKA_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velkaConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/velkaConfig.cmake" "${PROJECT_BINARY_DIR}/velkaConfigVersion.cmake"
        DESTINATION "${VELKA_CMAKE_DIR}")

# pkg-config has no field for a licence: velka.pc names it in a comment, with where it is installed.
set(VELKA_LICENSE_FILE "${CMAKE_INSTALL_DATAROOTDIR}/doc/velka/LICENSE")
# libpq is linked privately, like glog and SQLite: only a static link needs it.
set(VELKA_PC_LIBPQ "")
if(VELKA_WITH_POSTGRESQL)
  set(VELKA_PC_LIBPQ " -lpq")
endif()
file(RELATIVE_PATH VELKA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
# OpenSSL is linked privately into libvelka.so, like libpq: only a static link names it.
set(VELKA_PC_OPENSSL "")
if(VELKA_TLS)
  set(VELKA_PC_OPENSSL " -lssl -lcrypto")
endif()
configure_file(cmake/velka.pc.in "${PROJECT_BINARY_DIR}/velka.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/velka.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
