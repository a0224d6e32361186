#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer and UBSan) and runs
# every target side by side, at low priority, for SECONDS (default 300):
#   bash scripts/fuzz.sh [SECONDS] [target...]
# New inputs are kept in build-fuzz/fuzz-corpus/<target>/ and a crashing
# input in build-fuzz/fuzz-corpus/<target>.findings/; a crash fails the run.
# Put a crashing input, once fixed, in fuzz/corpus/<target>/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${1:-300}
shift || true
build=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLAUNCHER_SANITIZE=address,undefined -DLAUNCHER_FUZZ=ON \
  -DLAUNCHER_BUILD_TESTS=OFF -DLAUNCHER_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzz_targets
targets=("$@")
((${#targets[@]})) || targets=(json_fuzz set_cookie_fuzz semver_fuzz data_index_fuzz local_manifest_fuzz package_fuzz)
pids=()
for t in "${targets[@]}"; do
  nice -n 10 fuzz/run-target.sh "$build/fuzz/$t" "$seconds" "$build/fuzz-corpus/$t" "fuzz/corpus/$t" \
    >"$build/fuzz/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=passed; else result=FAILED; status=1; fi
  runs=$(grep -o 'number_of_executed_units: [0-9]*' "$build/fuzz/$t.log" | grep -o '[0-9]*$' || echo "?")
  echo "$t: $result, $runs executions in ${seconds} s (log: $build/fuzz/$t.log)"
done
exit "$status"
