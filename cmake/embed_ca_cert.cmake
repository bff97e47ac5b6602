# SPDX-License-Identifier: Apache-2.0
file(READ "${IN}" pem)
string(REPLACE "\r" "" pem "${pem}")
string(STRIP "${pem}" pem)
string(REGEX MATCH "-----BEGIN CERTIFICATE-----.*-----END CERTIFICATE-----" pem "${pem}")
if(pem STREQUAL "")
  message(FATAL_ERROR "${IN} holds no PEM certificate")
endif()
string(REPLACE "\n" "\\r\\n\"\n  \"" body "${pem}")
file(WRITE "${OUT}.tmp"
  "/* Generated from ${IN}; do not edit. */\n"
  "const char *kor_tg_ca_cert =\n  \"${body}\";\n")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
