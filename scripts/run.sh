#!/usr/bin/env bash
# Sets up the machine, builds the launcher against the stand-in site on
# loopback, writes the demo game client into the launcher's folder, starts
# the stand-in site and then the launcher. Closing the launcher stops the
# stand-in site.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/setup.sh

port=${STANDIN_PORT:-37411}
origin="http://127.0.0.1:$port"
build=${BUILD_DIR:-build-run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLAUNCHER_SITE_ORIGIN="$origin" -DLAUNCHER_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target launcher updater standin-site demo-client

# The demo client lives in the launcher's own folder, where an empty client
# folder setting points. An existing one is kept with its patches.
"$build/standin/demo-client" --data standin/data --out "$build/launcher"

# The stand-in keeps its sessions in the build folder, so that a second run
# finds the launcher still signed in. Its patch list is answered only once it
# has loaded its patch data: the launcher starts after that (the wait is
# bounded), or not at all when the stand-in ends instead (its port taken, a
# fault in the data: its log says why). It logs to a file of its own until it
# has its port, so that a run beside a running stand-in leaves that one's log
# alone.
log="$build/standin-site.log"
start_log=$(mktemp "$build/standin-site.XXXXXX.log")
"$build/standin/standin-site" --data standin/data --port "$port" --state "$build/standin-state.json" \
  >"$start_log" 2>&1 &
site=$!
trap 'kill "$site" 2>/dev/null || true; wait "$site" 2>/dev/null || true; rm -f "$start_log"' EXIT
waited=0
until grep -q '^patch data ready' "$log" 2>/dev/null && [[ ! -e $start_log ]]; do
  if ! kill -0 "$site" 2>/dev/null; then
    echo "The stand-in site did not start:" >&2
    cat "$([[ -e $start_log ]] && echo "$start_log" || echo "$log")" >&2
    exit 1
  fi
  if [[ -e $start_log ]] && grep -q '^stand-in site at' "$start_log"; then mv -f "$start_log" "$log"; fi
  if ((waited == 20)); then echo "The stand-in site is loading its patch data..."; fi
  if ((waited == 6000)); then
    echo "The stand-in site did not load its patch data within 10 minutes:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done
echo "Stand-in site at $origin (requests logged to $log)"
echo "Demo account: demo / tolvar-demo"

status=0
"$build/launcher/launcher" || status=$?
exit "$status"
