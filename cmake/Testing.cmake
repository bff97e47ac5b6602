# tarsio_add_test(<name> SOURCES <files...> [LABELS <labels...>] [LIBS <libs...>])
# Labels: "unit" (deterministic, runs everywhere, also under qemu-arm),
# "interop" (needs a real peer on loopback), "e2e" (demo against the emulator),
# "threads" (also run under ThreadSanitizer).
find_package(GTest REQUIRED)
include(GoogleTest)

function(tarsio_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarsio_test_support tarsio-sdk
                        GTest::gtest_main GTest::gmock tarsio_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # gtest_discover_tests flattens a list-valued property, so a test with two
  # labels ("unit threads") kept only the first one. Set the whole list after
  # discovery instead, on every test the executable reported.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
