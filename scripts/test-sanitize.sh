#!/usr/bin/env bash
# Builds the whole project with sanitizers and runs the whole test suite on
# that build:
#   bash scripts/test-sanitize.sh address,undefined   (build-asan/)
#   bash scripts/test-sanitize.sh thread              (build-tsan/)
# Further arguments go to ctest. Any sanitizer report fails its test. The
# build dir can be chosen with BUILD_DIR, the build's parallel jobs with JOBS.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
sanitizers=${1:?usage: test-sanitize.sh address,undefined|thread [ctest arguments...]}
shift
case "$sanitizers" in
  thread) default_build=build-tsan ;;
  *) default_build=build-asan ;;
esac
bash scripts/setup.sh
build=${BUILD_DIR:-$default_build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLAUNCHER_SANITIZE="$sanitizers" -DLAUNCHER_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
