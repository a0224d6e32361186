# The fuzz targets' short runs as part of the ordinary test suite: when clang
# is installed, a second build of the project in the build tree (clang,
# AddressSanitizer and UBSan, -DLAUNCHER_FUZZ=ON) makes the targets, and each
# gets a test "fuzz_<what>" (fuzz_json, ...) labelled "fuzz" (ctest -L fuzz runs them alone,
# ctest -LE fuzz leaves them out).
find_program(LAUNCHER_CLANG_CXX clang++)
find_program(LAUNCHER_CLANG_C clang)
option(LAUNCHER_FUZZ_TESTS "Build the fuzz targets with clang and run each briefly in the suite" ON)
if(NOT LAUNCHER_FUZZ_TESTS OR NOT LAUNCHER_CLANG_CXX OR NOT LAUNCHER_CLANG_C)
  return()
endif()

include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
set(fuzz_build ${CMAKE_BINARY_DIR}/fuzz-targets)
set(fuzz_programs)
foreach(name IN LISTS LAUNCHER_FUZZ_TARGETS)
  list(APPEND fuzz_programs ${fuzz_build}/fuzz/${name})
endforeach()
ExternalProject_Add(launcher_fuzz_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${fuzz_build}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DCMAKE_C_COMPILER=${LAUNCHER_CLANG_C} -DCMAKE_CXX_COMPILER=${LAUNCHER_CLANG_CXX}
             -DLAUNCHER_SANITIZE=address,undefined -DLAUNCHER_FUZZ=ON
             -DLAUNCHER_BUILD_TESTS=OFF -DLAUNCHER_BUILD_BENCHMARKS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target fuzz_targets
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${fuzz_programs})

foreach(name IN LISTS LAUNCHER_FUZZ_TARGETS)
  string(REGEX REPLACE "_fuzz$" "" short_name ${name})
  launcher_add_fuzz_run(fuzz_${short_name} ${fuzz_build}/fuzz/${name} ${name})
endforeach()
