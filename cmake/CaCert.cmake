# SPDX-License-Identifier: Apache-2.0
# The built-in root CA: the PEM text of TARSIO_CA_CERT_FILE with CR LF line ends
# and no line end after the last line, as a C string in a generated source.
set(TARSIO_CA_CERT_C ${CMAKE_BINARY_DIR}/generated/kor_tg_ca_cert.c)
add_custom_command(
  OUTPUT ${TARSIO_CA_CERT_C}
  COMMAND ${CMAKE_COMMAND} -DIN=${TARSIO_CA_CERT_FILE} -DOUT=${TARSIO_CA_CERT_C}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_ca_cert.cmake
  DEPENDS ${TARSIO_CA_CERT_FILE} ${PROJECT_SOURCE_DIR}/cmake/embed_ca_cert.cmake
  COMMENT "Embedding root CA ${TARSIO_CA_CERT_FILE}")
