# The cases of a GoogleTest program, for its one CTest entry per case
# (launcher_add_test ... EACH_CASE, cmake/LauncherTesting.cmake).
#
# Listing, run by the build once the program is linked:
#   cmake -D PROGRAM=<program> -D LIST=<list file> [-D FILTER=--gtest_filter=...] -P LauncherTestCases.cmake
# writes the list file, a CMake script that sets `program`, `cases` (the
# cases' full names, Suite.Case, Instance/Suite.Case/0 for a parameterised
# one, Suite/0.Case for a typed one) and `disabled_cases`, or `list_error`
# when the program could not list them.
#
# Report, the command of the entry that stands for a list that failed:
#   cmake -D REPORT=<list file> -P LauncherTestCases.cmake
# fails with the stored error; with -D MISSING=<test name> instead, it fails
# saying that the program is not built.
cmake_minimum_required(VERSION 3.25)

if(DEFINED REPORT)
  include("${REPORT}")
  message(FATAL_ERROR "${list_error}")
endif()
if(DEFINED MISSING)
  message(FATAL_ERROR "${MISSING}: the program is not built, so its cases are not known yet")
endif()

# A program that cannot even list its cases hangs or crashes as a test would:
# the list says so and the suite gets a failing entry in its place, while the
# build goes on. The bound is generous for a sanitizer build on a busy machine.
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests ${FILTER}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 120)

set(cases "")
set(disabled_cases "")
set(list_error "")
if(NOT status STREQUAL "0")
  set(list_error "${PROGRAM} --gtest_list_tests ${FILTER} failed (${status}):\n${output}${errors}")
else()
  # Suites start at the first column ("Suite." or "Suite/0.  # TypeParam = T"),
  # their cases are indented ("  Case" or "  Case/0  # GetParam() = 1");
  # gtest_main's own line comes first.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " +#.*$" "" line "${line}")
    if(line STREQUAL "" OR line MATCHES "^Running main\\(\\)")
      continue()
    elseif(line MATCHES "^  +([^ ]+)$")
      set(name "${suite}.${CMAKE_MATCH_1}")
      if(name MATCHES "(^|[./])DISABLED_")
        list(APPEND disabled_cases "${name}")
      else()
        list(APPEND cases "${name}")
      endif()
    elseif(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    else()
      set(list_error "${PROGRAM} --gtest_list_tests ${FILTER}: unexpected line \"${line}\"")
      break()
    endif()
  endforeach()
  if(list_error STREQUAL "" AND cases STREQUAL "" AND disabled_cases STREQUAL "")
    set(list_error "${PROGRAM} --gtest_list_tests ${FILTER} lists no case")
  endif()
endif()

set(content "set(program [==[${PROGRAM}]==])\n")
foreach(var cases disabled_cases list_error)
  string(APPEND content "set(${var} [==[${${var}}]==])\n")
endforeach()
# Written only when it changes, so that a relink alone leaves it alone.
set(old "")
if(EXISTS "${LIST}")
  file(READ "${LIST}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${LIST}" "${content}")
endif()
