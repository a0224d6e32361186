# launcher_add_test(NAME SOURCES ... [LIBS ...] [DESKTOP] [KEYRING] [TIMEOUT s])
#
# Builds one GoogleTest program and registers it with CTest. DESKTOP runs it
# under a private Xvfb display, KEYRING inside a private D-Bus session with an
# unlocked gnome-keyring; both give the test its own throwaway HOME and XDG
# folders (tests/harness/desktop-session.sh).
#
# LAUNCHER_HARNESS is the build's wrapper of that script: it hands the script
# the reaper that ends everything a test leaves running.
set(LAUNCHER_HARNESS "${CMAKE_BINARY_DIR}/tests/harness/desktop-session")
if(LAUNCHER_BUILD_TESTS)
  get_filename_component(_launcher_harness_dir "${CMAKE_CURRENT_LIST_DIR}/../tests/harness" ABSOLUTE)
  add_executable(launcher-test-reaper "${_launcher_harness_dir}/session_reaper.c")
  set_target_properties(launcher-test-reaper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/harness")
  file(GENERATE OUTPUT "${LAUNCHER_HARNESS}"
    CONTENT "#!/bin/sh\nLAUNCHER_TEST_REAPER='$<TARGET_FILE:launcher-test-reaper>' exec '${_launcher_harness_dir}/desktop-session.sh' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

function(launcher_add_test name)
  cmake_parse_arguments(T "DESKTOP;KEYRING" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(wrap)
  if(T_DESKTOP OR T_KEYRING)
    set(wrap "${LAUNCHER_HARNESS}")
    if(T_DESKTOP)
      list(APPEND wrap --display)
    endif()
    if(T_KEYRING)
      list(APPEND wrap --keyring)
    endif()
    list(APPEND wrap --)
  endif()
  add_test(NAME ${name} COMMAND ${wrap} $<TARGET_FILE:${name}>)
  if(wrap)
    add_dependencies(${name} launcher-test-reaper)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
