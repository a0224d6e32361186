# The fuzz targets (fuzz/<name>.cpp, seeds in fuzz/corpus/<name>/) and the
# libraries each tests.
set(LAUNCHER_FUZZ_TARGETS json_fuzz set_cookie_fuzz semver_fuzz data_index_fuzz local_manifest_fuzz package_fuzz)
set(json_fuzz_libs launcher_models launcher_platform)
set(set_cookie_fuzz_libs launcher_platform)
set(semver_fuzz_libs launcher_platform)
set(data_index_fuzz_libs launcher_game)
set(local_manifest_fuzz_libs launcher_game)
set(package_fuzz_libs updater_core)

set(LAUNCHER_FUZZ_SECONDS 20 CACHE STRING "Length of each fuzz target's CTest run, in seconds")

# launcher_add_fuzz_run(TEST_NAME PROGRAM TARGET): a short run of PROGRAM
# from the committed seeds of TARGET, as a test labelled "fuzz".
function(launcher_add_fuzz_run test_name program target)
  add_test(NAME ${test_name}
    COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-target.sh ${program} ${LAUNCHER_FUZZ_SECONDS}
            ${CMAKE_BINARY_DIR}/fuzz-corpus/${target} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(${test_name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
