# SPDX-License-Identifier: Apache-2.0
# Restricts the SDK's global symbols to its public API (run with cmake -P).
#   MODE=static: OUT is one relocatable object of all OBJECTS in which only the
#                public names stay global;
#   MODE=shared: OUT is a linker version script exporting only those names
#                under the version node VERSION_NODE.
# A name is public when the library defines it and a public header (HEADERS_FILE
# lists them) mentions it outside comments. Weak C++ symbols (inline functions,
# template instances, vtables) stay global as well: the linker merges them with
# an application's copies by name, which a local copy would break.
# SYMBOLS_OUT receives the list of public names.
cmake_minimum_required(VERSION 3.18)
foreach(v MODE LD NM OBJCOPY OBJECTS_FILE HEADERS_FILE OUT SYMBOLS_OUT VERSION_NODE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "prelink.cmake: ${v} not set")
  endif()
endforeach()

file(STRINGS "${OBJECTS_FILE}" objects)
file(STRINGS "${HEADERS_FILE}" headers)

set(all "${OUT}.all.o")
execute_process(COMMAND "${LD}" -r -o "${all}" ${objects} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "relocatable link of the SDK objects failed")
endif()
# Link-time-optimisation objects keep a symbol table of their own that neither
# this link nor objcopy can change: the filter would silently keep every name.
file(STRINGS "${all}" lto_marks REGEX "^\\.gnu\\.lto_|__gnu_lto_slim" LIMIT_COUNT 1)
if(lto_marks)
  message(FATAL_ERROR "the SDK objects hold link-time-optimisation code (${lto_marks}): "
                      "compile them without -flto")
endif()

set(ids "")
foreach(h IN LISTS headers)
  file(READ "${h}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" " " text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
  list(APPEND ids ${words})
endforeach()
list(REMOVE_DUPLICATES ids)

execute_process(COMMAND "${NM}" -g --defined-only --format=posix "${all}"
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${all}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(public "")
set(keep "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    if(name IN_LIST ids)
      list(APPEND public "${name}")
      list(APPEND keep "${name}")
    elseif(name MATCHES "^_Z" AND type MATCHES "^[WVuwv]$")
      list(APPEND keep "${name}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES public)
list(SORT public)
list(REMOVE_DUPLICATES keep)
if(public STREQUAL "")
  message(FATAL_ERROR "no public symbol found in the SDK objects")
endif()

string(REPLACE ";" "\n" public_text "${public}")
file(WRITE "${SYMBOLS_OUT}.tmp" "${public_text}\n")

if(MODE STREQUAL "static")
  string(REPLACE ";" "\n" keep_text "${keep}")
  file(WRITE "${OUT}.keep" "${keep_text}\n")
  execute_process(COMMAND "${OBJCOPY}" "--keep-global-symbols=${OUT}.keep" "${all}" "${OUT}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${all}")
  endif()
  file(REMOVE "${all}")
  # Proof that the filter took: no global name beyond the kept ones.
  execute_process(COMMAND "${NM}" -g --defined-only --format=posix "${OUT}"
                  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" nm_lines "${nm_out}")
  foreach(line IN LISTS nm_lines)
    if(line MATCHES "^([^ ]+) [A-Za-z] " AND NOT CMAKE_MATCH_1 IN_LIST keep)
      file(REMOVE "${OUT}")
      message(FATAL_ERROR "${CMAKE_MATCH_1} stayed global in the SDK library")
    endif()
  endforeach()
elseif(MODE STREQUAL "shared")
  string(REPLACE ";" ";\n    " map_text "${public}")
  file(WRITE "${OUT}" "${VERSION_NODE} {\n  global:\n    ${map_text};\n  local:\n    *;\n};\n")
  file(REMOVE "${all}")
else()
  message(FATAL_ERROR "prelink.cmake: MODE must be static or shared")
endif()
# Written last: the build treats this file as the step's proof of success.
file(RENAME "${SYMBOLS_OUT}.tmp" "${SYMBOLS_OUT}")
