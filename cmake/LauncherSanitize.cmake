# Sanitizer and fuzzing builds of the whole project.
#
#   -DLAUNCHER_SANITIZE=address,undefined   AddressSanitizer, LeakSanitizer, UBSan
#   -DLAUNCHER_SANITIZE=thread              ThreadSanitizer
#   -DLAUNCHER_FUZZ=ON                      the libFuzzer targets (fuzz/); needs clang
#                                           (CC=clang CXX=clang++), usually with
#                                           -DLAUNCHER_SANITIZE=address,undefined
#
# Every target of the build is instrumented, so the libraries a test links are
# instrumented with it. The tests get the runtime options from
# tests/sanitizers/ through the test include file written below: a report ends
# the test program with a failure.
set(LAUNCHER_SANITIZE "" CACHE STRING "Sanitizers to build the whole project with (address,undefined or thread)")
option(LAUNCHER_FUZZ "Build the libFuzzer targets and their short CTest runs (needs clang)" OFF)

set(LAUNCHER_SANITIZE_THREAD OFF)
set(LAUNCHER_SANITIZE_ADDRESS OFF)
set(LAUNCHER_SANITIZE_UNDEFINED OFF)
if(LAUNCHER_SANITIZE)
  string(REPLACE "," ";" launcher_sanitizers "${LAUNCHER_SANITIZE}")
  foreach(s IN LISTS launcher_sanitizers)
    if(s STREQUAL "thread")
      set(LAUNCHER_SANITIZE_THREAD ON)
    elseif(s STREQUAL "address")
      set(LAUNCHER_SANITIZE_ADDRESS ON)
    elseif(s STREQUAL "undefined")
      set(LAUNCHER_SANITIZE_UNDEFINED ON)
    else()
      message(FATAL_ERROR "LAUNCHER_SANITIZE: unknown sanitizer \"${s}\" (address, undefined or thread)")
    endif()
  endforeach()
  if(LAUNCHER_SANITIZE_THREAD AND LAUNCHER_SANITIZE_ADDRESS)
    message(FATAL_ERROR "LAUNCHER_SANITIZE: thread cannot be combined with address")
  endif()

  add_compile_options(-fsanitize=${LAUNCHER_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${LAUNCHER_SANITIZE})
  if(LAUNCHER_SANITIZE_UNDEFINED)
    # The vptr check reads the dynamic type of objects it is handed; WebKit's
    # and JavaScriptCore's objects are built without RTTI for it, and it
    # reported a false fault inside JSC's VM destructor.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()

# The suite runs several times slower on a sanitizer build (ThreadSanitizer
# the most), and each test's time limit in CTest grows with it: a limit is
# there to end a test that hangs, never to time one.
set(LAUNCHER_TEST_TIME_SCALE 1)
if(LAUNCHER_SANITIZE_THREAD)
  set(LAUNCHER_TEST_TIME_SCALE 4)
elseif(LAUNCHER_SANITIZE)
  set(LAUNCHER_TEST_TIME_SCALE 3)
endif()

if(LAUNCHER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LAUNCHER_FUZZ needs clang's libFuzzer: configure with CC=clang CXX=clang++")
  endif()
  # The code under test gets the coverage feedback; only the fuzz targets
  # link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The sanitizers' runtime options for every test of this build, set in CTest's
# own environment before it starts any test.
if(LAUNCHER_SANITIZE)
  set(launcher_sanitizer_dir "${CMAKE_SOURCE_DIR}/tests/sanitizers")
  set(launcher_sanitizer_env "")
  if(LAUNCHER_SANITIZE_ADDRESS)
    string(APPEND launcher_sanitizer_env
      "set(ENV{ASAN_OPTIONS} \"detect_leaks=1:check_initialization_order=1\")\n"
      "set(ENV{LSAN_OPTIONS} \"suppressions=${launcher_sanitizer_dir}/lsan.supp:print_suppressions=0\")\n")
  endif()
  if(LAUNCHER_SANITIZE_UNDEFINED)
    string(APPEND launcher_sanitizer_env
      "set(ENV{UBSAN_OPTIONS} \"halt_on_error=1:print_stacktrace=1\")\n")
  endif()
  if(LAUNCHER_SANITIZE_THREAD)
    string(APPEND launcher_sanitizer_env
      "set(ENV{TSAN_OPTIONS} \"halt_on_error=1:second_deadlock_stack=1:suppressions=${launcher_sanitizer_dir}/tsan.supp\")\n")
  endif()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/sanitizer-environment.cmake" CONTENT "${launcher_sanitizer_env}")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES
               "${CMAKE_BINARY_DIR}/sanitizer-environment.cmake")
endif()
