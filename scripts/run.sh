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

log="$build/standin-site.log"
"$build/standin/standin-site" --data standin/data --port "$port" >"$log" 2>&1 &
site=$!
trap 'kill "$site" 2>/dev/null || true; wait "$site" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if ! kill -0 "$site" 2>/dev/null; then
    echo "The stand-in site did not start (is port $port free?):" >&2
    cat "$log" >&2
    exit 1
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
echo "Stand-in site at $origin (requests logged to $log)"
echo "Demo account: demo / tolvar-demo"

status=0
"$build/launcher/launcher" || status=$?
exit "$status"
