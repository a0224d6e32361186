#!/usr/bin/env bash
# Runs the per-case entries of each_case_fixture in a CTest tree of their own
# (so that this run's logs stay apart from the suite's) and checks that every
# case has its entry, by name, with the outcome the program gives it.
#
#   each_case_test.sh CTEST INCLUDE_FILE
set -euo pipefail
ctest=$1 include=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'include([==[%s]==])\n' "$include" > "$dir/CTestTestfile.cmake"
status=0
out=$("$ctest" --test-dir "$dir" --no-tests=error 2>&1) || status=$?

# One line per entry: its name, then how it ended.
expected=(
  "each_case_fixture.Plain.Passes Passed"
  "each_case_fixture.Fixture.Passes Passed"
  "each_case_fixture.Values/Indexed.Passes/0 Passed"
  "each_case_fixture.Values/Indexed.Passes/1 Passed"
  "each_case_fixture.Words/Named.Passes/alpha Passed"
  "each_case_fixture.Words/Named.Passes/beta Passed"
  "each_case_fixture.Typed/0.Passes Passed"
  "each_case_fixture.Typed/1.Passes Passed"
  "each_case_fixture.Skipped.SaysWhy Skipped"
  "each_case_fixture.Plain.DISABLED_NeverRuns Disabled"
)
got=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.*[ *]*(Passed|Skipped|Failed|Not Run \(Disabled\)).*$/\1 \2/p' <<<"$out" |
      sed 's/Not Run (Disabled)/Disabled/' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [[ $got != "$want" ]]; then
  echo "entries and outcomes differ; expected:"; echo "$want"; echo "got:"; echo "$got"; echo "ctest said:"; echo "$out"
  exit 1
fi
# Skipped and disabled entries do not fail the run.
((status == 0)) || { echo "ctest ended with $status:"; echo "$out"; exit 1; }
echo "every case has its entry with its outcome"
