# launcher_add_test(NAME SOURCES ... [LIBS ...] [DESKTOP] [WAYLAND] [KEYRING] [PORTAL] [PRIVATE_NETWORK]
#                   [ARGS ...] [TIMEOUT s])
#
# Builds one GoogleTest program and registers it with CTest. DESKTOP runs it
# under a private Xvfb display, WAYLAND under a private weston inside one,
# KEYRING inside a private D-Bus session with an unlocked gnome-keyring, PORTAL
# with the desktop portal on that bus, PRIVATE_NETWORK in a network namespace
# with only its own loopback (where the machine allows it); all give the test
# its own throwaway HOME and XDG folders (tests/harness/desktop-session.sh).
# ARGS go to the program.
#
# launcher_add_test_run(NAME PROGRAM [DESKTOP] [WAYLAND] [KEYRING] [PORTAL] [PRIVATE_NETWORK]
#                       [ARGS ...] [TIMEOUT s])
#
# Registers one more run of a test program built by launcher_add_test, under
# another session (the same tests under Wayland, say).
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
  cmake_parse_arguments(T "DESKTOP;WAYLAND;KEYRING;PORTAL;PRIVATE_NETWORK" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  launcher_register_test(${name} ${name})
endfunction()

function(launcher_add_test_run name program)
  cmake_parse_arguments(T "DESKTOP;WAYLAND;KEYRING;PORTAL;PRIVATE_NETWORK" "TIMEOUT" "LABELS;ARGS" ${ARGN})
  launcher_register_test(${name} ${program})
endfunction()

# Gives test `name` a time limit of `seconds` on a plain build, longer on a
# sanitizer build (LAUNCHER_TEST_TIME_SCALE, cmake/LauncherSanitize.cmake).
function(launcher_test_timeout name seconds)
  math(EXPR scaled "${seconds} * ${LAUNCHER_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${scaled})
endfunction()

# Registers `program` as test `name`, with the T_ options of the caller.
macro(launcher_register_test name program)
  set(wrap)
  if(T_DESKTOP OR T_WAYLAND OR T_KEYRING OR T_PORTAL OR T_PRIVATE_NETWORK)
    set(wrap "${LAUNCHER_HARNESS}")
    foreach(flag DESKTOP WAYLAND KEYRING PORTAL PRIVATE_NETWORK)
      if(T_${flag})
        string(TOLOWER ${flag} option)
        string(REPLACE "_" "-" option ${option})
        if(option STREQUAL "desktop")
          set(option display)
        endif()
        list(APPEND wrap --${option})
      endif()
    endforeach()
    list(APPEND wrap --)
  endif()
  add_test(NAME ${name} COMMAND ${wrap} $<TARGET_FILE:${program}> ${T_ARGS})
  if(wrap)
    add_dependencies(${program} launcher-test-reaper)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  launcher_test_timeout(${name} ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endmacro()
