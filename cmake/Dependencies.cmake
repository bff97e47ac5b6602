# SPDX-License-Identifier: Apache-2.0
# Debian packages, native or armhf. Mbed TLS 2.28 ships no pkg-config file, so it
# is found by path; the others come through pkg-config (the toolchain file points
# PKG_CONFIG_EXECUTABLE at the cross one).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
file(STRINGS ${MBEDTLS_INCLUDE_DIR}/mbedtls/version.h _mbed_ver REGEX "define MBEDTLS_VERSION_STRING ")
if(NOT _mbed_ver MATCHES "\"2\\.28")
  message(FATAL_ERROR "Mbed TLS 2.28 is required, found: ${_mbed_ver}")
endif()
add_library(tarsio_mbedtls INTERFACE)
target_include_directories(tarsio_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(tarsio_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
