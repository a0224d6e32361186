# launcher_add_test(NAME SOURCES ... [LIBS ...] [DESKTOP] [KEYRING] [TIMEOUT s])
#
# Builds one GoogleTest program and registers it with CTest. DESKTOP runs it
# under a private Xvfb display, KEYRING inside a private D-Bus session with an
# unlocked gnome-keyring; both give the test its own throwaway HOME and XDG
# folders (tests/harness/desktop-session.sh).
set(LAUNCHER_HARNESS "${CMAKE_CURRENT_LIST_DIR}/../tests/harness/desktop-session.sh")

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
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
