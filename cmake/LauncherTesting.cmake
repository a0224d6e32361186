# launcher_add_test(NAME SOURCES ... [LIBS ...] [DESKTOP] [WAYLAND] [KEYRING] [PORTAL]
#                   [ARGS ...] [TIMEOUT s])
#
# Builds one GoogleTest program and registers it with CTest. DESKTOP runs it
# under a private Xvfb display, WAYLAND under a private weston inside one,
# KEYRING inside a private D-Bus session with an unlocked gnome-keyring, PORTAL
# with the desktop portal on that bus; all give the test its own throwaway HOME
# and XDG folders (tests/harness/desktop-session.sh). ARGS go to the program.
#
# launcher_add_test_run(NAME PROGRAM [DESKTOP] [WAYLAND] [KEYRING] [PORTAL]
#                       [ARGS ...] [TIMEOUT s])
#
# Registers one more run of a test program built by launcher_add_test, under
# another session (the same tests under Wayland, say).
set(LAUNCHER_HARNESS "${CMAKE_CURRENT_LIST_DIR}/../tests/harness/desktop-session.sh")

function(launcher_add_test name)
  cmake_parse_arguments(T "DESKTOP;WAYLAND;KEYRING;PORTAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  launcher_register_test(${name} ${name})
endfunction()

function(launcher_add_test_run name program)
  cmake_parse_arguments(T "DESKTOP;WAYLAND;KEYRING;PORTAL" "TIMEOUT" "LABELS;ARGS" ${ARGN})
  launcher_register_test(${name} ${program})
endfunction()

# Registers `program` as test `name`, with the T_ options of the caller.
macro(launcher_register_test name program)
  set(wrap)
  if(T_DESKTOP OR T_WAYLAND OR T_KEYRING OR T_PORTAL)
    set(wrap "${LAUNCHER_HARNESS}")
    foreach(flag DESKTOP WAYLAND KEYRING PORTAL)
      if(T_${flag})
        string(TOLOWER ${flag} option)
        if(option STREQUAL "desktop")
          set(option display)
        endif()
        list(APPEND wrap --${option})
      endif()
    endforeach()
    list(APPEND wrap --)
  endif()
  add_test(NAME ${name} COMMAND ${wrap} $<TARGET_FILE:${program}> ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endmacro()
