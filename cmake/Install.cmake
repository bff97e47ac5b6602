# SPDX-License-Identifier: Apache-2.0
# Install rules: the public library, the public headers under include/tarsio/,
# a CMake package (find_package(tarsio-sdk CONFIG) -> tarsio::tarsio-sdk), a
# pkg-config file and the licence. Paths are relative to the prefix, so a staged
# install (DESTDIR, or a recipe's sysroot) or one moved with
# `cmake --install --prefix` works unchanged. A static and a shared build may
# be installed into the same prefix: each has its own export file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARSIO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarsio-sdk)

install(TARGETS tarsio-sdk EXPORT tarsio-sdk-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TARSIO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarsio)
install(EXPORT tarsio-sdk-targets NAMESPACE tarsio:: DESTINATION ${TARSIO_CMAKE_DIR}
  FILE tarsio-sdk-${TARSIO_LIBRARY_KIND}-targets.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarsio-sdk)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarsio-sdk-config.cmake.in
  ${PROJECT_BINARY_DIR}/tarsio-sdk-config.cmake INSTALL_DESTINATION ${TARSIO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarsio-sdk-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarsio-sdk-config.cmake
              ${PROJECT_BINARY_DIR}/tarsio-sdk-config-version.cmake
        DESTINATION ${TARSIO_CMAKE_DIR})

# pkg-config: Libs.private and Requires.private are what a static link needs
# (pkg-config --static --libs tarsio-sdk), including the C++ runtime.
set(TARSIO_PC_LIBS_PRIVATE "")
foreach(lib IN LISTS MBEDTLS_LIB MBEDX509_LIB MBEDCRYPTO_LIB)
  get_filename_component(name ${lib} NAME_WE)
  string(REGEX REPLACE "^lib" "" name ${name})
  string(APPEND TARSIO_PC_LIBS_PRIVATE " -l${name}")
endforeach()
# Named even where the C library holds the thread functions (a stub there);
# older C libraries need it.
string(APPEND TARSIO_PC_LIBS_PRIVATE " -lpthread")
foreach(lib IN LISTS TARSIO_CXX_RUNTIME_LIBS)
  string(APPEND TARSIO_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
string(STRIP "${TARSIO_PC_LIBS_PRIVATE}" TARSIO_PC_LIBS_PRIVATE)
# The prefix is found from the .pc file's own place (${pcfiledir}), so the
# file stays right after `cmake --install --prefix <elsewhere>` or when the
# tree is copied; absolute install directories are kept as they are.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TARSIO_PC_PREFIX "\${pcfiledir}/${up}")
  set(TARSIO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
else()
  set(TARSIO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TARSIO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TARSIO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TARSIO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarsio-sdk.pc.in ${PROJECT_BINARY_DIR}/tarsio-sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarsio-sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
