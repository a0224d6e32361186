#!/usr/bin/env bash
# Runs one fuzz target for SECONDS from its committed seeds.
#   run-target.sh PROGRAM SECONDS WORK_FOLDER SEED_FOLDER [libFuzzer options...]
# New inputs are written to WORK_FOLDER (the seeds stay as committed); a
# crashing input is written beside it as crash-*, and the run fails.
set -euo pipefail
program=$1 seconds=$2 work=$3 seeds=$4
shift 4
mkdir -p "$work"
artifacts="$work.findings/"
mkdir -p "$artifacts"
exec "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$@" "$work" "$seeds"
