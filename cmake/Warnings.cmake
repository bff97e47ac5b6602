# SPDX-License-Identifier: Apache-2.0
# Warnings for our own targets only; third-party headers come in as system includes.
add_library(tarsio_warnings INTERFACE)
target_compile_options(tarsio_warnings INTERFACE
  -Wall -Wextra -Wformat=2 -Wshadow -Wno-missing-field-initializers
  $<$<BOOL:${TARSIO_WERROR}>:-Werror>)
