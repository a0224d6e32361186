#!/usr/bin/env bash
# Runs a command the way a desktop session would host it, but private to the
# test: its own HOME and XDG folders, optionally a private Xvfb display
# (--display), a private D-Bus session with an unlocked gnome-keyring
# (--keyring) and a network namespace with only its own loopback
# (--private-network, where the machine allows it). Everything it starts ends
# with it.
#
#   desktop-session.sh [--display] [--keyring] [--private-network] -- command [args...]
#
# The session runs under launcher-test-reaper (LAUNCHER_TEST_REAPER; the
# build's tests/harness/desktop-session wrapper sets it), a child subreaper:
# daemons that detach stay its descendants, and it ends them all once the
# command is done. Without it, the leftovers are found by the session's
# LAUNCHER_TEST_ROOT in their environment.
set -euo pipefail

in_session=0
if [[ ${1-} == --in-session ]]; then in_session=1; shift; fi
args=("$@")
display=0 keyring=0 private_network=0
while (($#)); do
  case "$1" in
    --display) display=1 ;;
    --keyring) keyring=1 ;;
    --private-network) private_network=1 ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
(($#)) || { echo "usage: $0 [--display] [--keyring] [--private-network] -- command..." >&2; exit 2; }

# Starts a private Xvfb and points DISPLAY at it. Xvfb picks a free display
# itself (-displayfd), so tests can run side by side. It ends with the
# session.
start_x_display() {
  local root=$LAUNCHER_TEST_ROOT
  exec 3> "$root/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -auth /dev/null >"$root/xvfb.log" 2>&1 &
  local xvfb_pid=$!
  exec 3>&-
  # Poll the display file until Xvfb writes it; stop at once if Xvfb dies.
  until [[ -s "$root/display" ]]; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      local status=0
      wait "$xvfb_pid" || status=$?
      echo "Xvfb did not start (exit status $status):" >&2
      tail -n 20 "$root/xvfb.log" >&2
      exit 1
    fi
    sleep 0.02
  done
  export DISPLAY=":$(head -n1 "$root/display")"
  unset WAYLAND_DISPLAY
}

# The session itself: the display, the bus and keyring, then the command.
# Runs under the reaper, which ends whatever it leaves behind.
run_session() {
  ((display)) && start_x_display
  if ((keyring)); then
    # The keyring lives as long as the private bus; dbus-run-session ends both.
    exec dbus-run-session -- bash -c '
      echo -n test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
      exec "$@"' bash "$@"
  elif ((display)); then
    # A private bus keeps WebKit from autolaunching one through the display.
    exec dbus-run-session -- "$@"
  fi
  exec "$@"
}

if ((in_session)); then
  run_session "$@"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/launcher-test.XXXXXX")
# Helper processes of the test (a web process, say) may still be writing
# their caches for a moment after the test ends: retry, and never let the
# clean-up change the test's status.
remove_root() {
  for _ in $(seq 20); do
    rm -rf "$root" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$root" || true
}
trap remove_root EXIT
mkdir -p "$root/home" "$root/cache" "$root/data" "$root/config" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_CACHE_HOME="$root/cache" XDG_DATA_HOME="$root/data" \
  XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run"
export LAUNCHER_TEST_ROOT="$root"
export NO_AT_BRIDGE=1 GTK_A11Y=none

status=0
reaper=${LAUNCHER_TEST_REAPER:-}
if [[ -n $reaper && -x $reaper ]]; then
  reaper_args=()
  ((private_network)) && reaper_args+=(--private-network)
  "$reaper" "${reaper_args[@]}" -- "$BASH" "${BASH_SOURCE[0]}" --in-session "${args[@]}" || status=$?
else
  ((private_network)) && echo "desktop-session: no reaper (LAUNCHER_TEST_REAPER), so no private network" >&2
  (run_session "$@") || status=$?
  # One pass over the machine's processes: those that carry this session's
  # root in their environment (gnome-keyring daemonizes itself, and does not
  # always leave with its bus).
  leftovers=$(grep -lsxzF "LAUNCHER_TEST_ROOT=$root" /proc/[0-9]*/environ || true)
  for env in $leftovers; do
    pid=${env#/proc/} pid=${pid%/environ}
    [[ $pid == "$$" ]] || kill "$pid" 2>/dev/null || true
  done
fi
exit "$status"
