# launcher_add_test(NAME SOURCES ... [LIBS ...] [DESKTOP] [WAYLAND] [KEYRING] [PORTAL] [PRIVATE_NETWORK]
#                   [EACH_CASE] [ARGS ...] [TIMEOUT s] [LABELS ...])
#
# Builds one GoogleTest program and registers it with CTest. DESKTOP runs it
# under a private Xvfb display, WAYLAND under a private weston inside one,
# KEYRING inside a private D-Bus session with an unlocked gnome-keyring, PORTAL
# with the desktop portal on that bus, PRIVATE_NETWORK in a network namespace
# with only its own loopback (where the machine allows it); all give the test
# its own throwaway HOME and XDG folders (tests/harness/desktop-session.sh).
# ARGS go to the program.
#
# EACH_CASE registers one entry per case, NAME.Suite.Case, each in a session
# of its own and with its own time limit (TIMEOUT is then a case's): for a
# program that starts the launcher or a desktop in every case, so that one
# slow start on a busy machine does not sink the cases after it. The build
# lists the cases once it has linked the program (cmake/LauncherTestCases.cmake),
# a --gtest_filter in ARGS choosing which; CTest reads that list each time it
# runs. A case that ends in GTEST_SKIP counts as skipped. Until the program is
# built, one failing entry NAME.NOT_BUILT stands for its cases.
#
# launcher_add_test_run(NAME PROGRAM [DESKTOP] [WAYLAND] [KEYRING] [PORTAL] [PRIVATE_NETWORK]
#                       [EACH_CASE] [ARGS ...] [TIMEOUT s] [LABELS ...])
#
# Registers one more run of a test program built by launcher_add_test, under
# another session (the same tests under Wayland, say).
#
# launcher_set_tests_properties(NAME... PROPERTIES prop value...)
#
# set_tests_properties for tests registered here, the entries of every case
# of an EACH_CASE one included.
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
  cmake_parse_arguments(T "DESKTOP;WAYLAND;KEYRING;PORTAL;PRIVATE_NETWORK;EACH_CASE" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  launcher_register_test(${name} ${name})
endfunction()

function(launcher_add_test_run name program)
  cmake_parse_arguments(T "DESKTOP;WAYLAND;KEYRING;PORTAL;PRIVATE_NETWORK;EACH_CASE" "TIMEOUT" "LABELS;ARGS" ${ARGN})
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
    add_dependencies(${program} launcher-test-reaper)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(T_EACH_CASE)
    launcher_register_cases(${name} ${program})
  else()
    add_test(NAME ${name} COMMAND ${wrap} $<TARGET_FILE:${program}> ${T_ARGS})
    launcher_test_timeout(${name} ${T_TIMEOUT})
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endif()
endmacro()

set(LAUNCHER_TEST_CASES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/LauncherTestCases.cmake")

# One argument of a generated CMake script, quoted as written.
function(launcher_script_quote out value)
  set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

# The entries of each case of `program` (T_ options and `wrap` of the caller). The build
# writes the list of cases; the CTest include file written here turns each
# into an entry when CTest runs.
function(launcher_register_cases name program)
  set(filter)
  set(case_args)
  foreach(arg IN LISTS T_ARGS)
    if(arg MATCHES "^--gtest_filter=")
      set(filter "${arg}")
    else()
      list(APPEND case_args "${arg}")
    endif()
  endforeach()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.cases.cmake")
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${program}>" "-DLIST=${list_file}" "-DFILTER=${filter}"
            -P "${LAUNCHER_TEST_CASES_SCRIPT}"
    COMMENT "Listing the cases of ${name}"
    VERBATIM)

  math(EXPR case_timeout "${T_TIMEOUT} * ${LAUNCHER_TEST_TIME_SCALE}")
  set(command "")
  foreach(part IN LISTS wrap)
    launcher_script_quote(quoted "${part}")
    string(APPEND command " ${quoted}")
  endforeach()
  string(APPEND command " \"\${program}\" \"--gtest_filter=\${case}\"")
  foreach(part IN LISTS case_args)
    launcher_script_quote(quoted "${part}")
    string(APPEND command " ${quoted}")
  endforeach()
  # A case that GTEST_SKIPs counts as skipped; a filter that meets no case (a
  # name this file spelled wrong) fails, as the program would pass it.
  set(properties "TIMEOUT ${case_timeout} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  string(APPEND properties " FAIL_REGULAR_EXPRESSION [==[\\[==========\\] Running 0 tests]==]")
  if(T_LABELS)
    launcher_script_quote(quoted "${T_LABELS}")
    string(APPEND properties " LABELS ${quoted}")
  endif()
  launcher_script_quote(quoted_list "${list_file}")
  launcher_script_quote(quoted_script "${LAUNCHER_TEST_CASES_SCRIPT}")
  launcher_script_quote(quoted_cmake "${CMAKE_COMMAND}")
  launcher_script_quote(quoted_report "-DREPORT=${list_file}")
  launcher_script_quote(quoted_missing "-DMISSING=${name}")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.ctest.cmake")
  file(WRITE "${include_file}" "# The entries of each case of ${name}.
set(${name}_cases \"\")
if(NOT EXISTS ${quoted_list})
  add_test(${name}.NOT_BUILT ${quoted_cmake} ${quoted_missing} -P ${quoted_script})
  return()
endif()
include(${quoted_list})
if(NOT list_error STREQUAL \"\")
  add_test(${name}.NOT_LISTED ${quoted_cmake} ${quoted_report} -P ${quoted_script})
endif()
set(${name}_cases \${cases} \${disabled_cases})
foreach(case IN LISTS ${name}_cases)
  add_test(${name}.\${case}${command})
  set_tests_properties(${name}.\${case} PROPERTIES ${properties})
endforeach()
foreach(case IN LISTS disabled_cases)
  set_tests_properties(${name}.\${case} PROPERTIES DISABLED TRUE)
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  set_property(GLOBAL PROPERTY LAUNCHER_CASES_INCLUDE_${name} "${include_file}")
endfunction()

function(launcher_set_tests_properties)
  cmake_parse_arguments(P "" "" "PROPERTIES" ${ARGN})
  set(whole)
  set(properties "")
  foreach(part IN LISTS P_PROPERTIES)
    launcher_script_quote(quoted "${part}")
    string(APPEND properties " ${quoted}")
  endforeach()
  foreach(name IN LISTS P_UNPARSED_ARGUMENTS)
    get_property(include_file GLOBAL PROPERTY LAUNCHER_CASES_INCLUDE_${name})
    if(include_file)
      file(APPEND "${include_file}" "foreach(case IN LISTS ${name}_cases)
  set_tests_properties(${name}.\${case} PROPERTIES${properties})
endforeach()
")
    else()
      list(APPEND whole ${name})
    endif()
  endforeach()
  if(whole)
    set_tests_properties(${whole} PROPERTIES ${P_PROPERTIES})
  endif()
endfunction()
