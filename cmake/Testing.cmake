# SPDX-License-Identifier: Apache-2.0
# tarsio_add_test(<name> SOURCES <files...> [LABELS <labels...>] [LIBS <libs...>])
# Labels: "unit" (deterministic, runs everywhere, also under qemu-arm),
# "interop" (needs a real peer on loopback), "e2e" (demo against the emulator),
# "threads" (also run under ThreadSanitizer).
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "Cross-built tests run under an emulator: install qemu-arm (Debian: qemu-user) "
                      "or configure with -DTARSIO_BUILD_TESTS=OFF")
endif()
find_package(GTest REQUIRED)
include(GoogleTest)

function(tarsio_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarsio_test_support tarsio-sdk-internal
                        GTest::gtest_main GTest::gmock tarsio_warnings)
  # Death tests that need a fresh process use GTEST_FLAG_SET(death_test_style,
  # TARSIO_DEATH_TEST_STYLE). "threadsafe" re-executes the test binary, which
  # user-mode emulation cannot do without binfmt; there "fast" (fork only) is
  # used, and the process is still fresh because ctest runs every test in a
  # process of its own.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(${name} PRIVATE TARSIO_DEATH_TEST_STYLE="fast")
  else()
    target_compile_definitions(${name} PRIVATE TARSIO_DEATH_TEST_STYLE="threadsafe")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # The discovery script splits list-valued properties into separate words, so
  # the labels are set by a second include that runs after the discovered tests
  # (and their name list ${name}_TESTS) exist.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(GENERATE OUTPUT ${label_script} CONTENT
    "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
