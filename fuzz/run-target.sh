#!/usr/bin/env bash
# Runs one fuzz target for SECONDS from its committed seeds.
#   run-target.sh PROGRAM SECONDS WORK_FOLDER SEED_FOLDER [libFuzzer options...]
# New inputs are written to WORK_FOLDER (the seeds stay as committed); a
# crashing input is written to WORK_FOLDER.findings/, and the run fails. The
# files a target writes go to a private folder on /dev/shm (else the
# temporary folder), removed afterwards: libFuzzer ends without running the
# program's own clean-up.
set -euo pipefail
program=$1 seconds=$2 work=$3 seeds=$4
shift 4
mkdir -p "$work" "$work.findings"
base=/dev/shm
[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$base/launcher-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
LAUNCHER_FUZZ_SCRATCH=$scratch "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work.findings/" "$@" "$work" "$seeds"
