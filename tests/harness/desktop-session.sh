#!/usr/bin/env bash
# Runs a command the way a desktop session would host it, but private to the
# test: its own HOME and XDG folders, optionally a private Xvfb display
# (--display) and a private D-Bus session with an unlocked gnome-keyring
# (--keyring). Everything it starts ends with it.
#
#   desktop-session.sh [--display] [--keyring] -- command [args...]
set -euo pipefail

display=0 keyring=0
while (($#)); do
  case "$1" in
    --display) display=1 ;;
    --keyring) keyring=1 ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
(($#)) || { echo "usage: $0 [--display] [--keyring] -- command..." >&2; exit 2; }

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
# Daemons the test started (gnome-keyring daemonizes itself, and does not
# always leave with its bus) carry this session's LAUNCHER_TEST_ROOT.
kill_leftovers() {
  local env pid
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}; pid=${pid%/environ}
    [[ $pid == "$$" ]] && continue
    if { tr '\0' '\n' < "$env"; } 2>/dev/null | grep -qxF "LAUNCHER_TEST_ROOT=$root"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}
cleanup() { kill_leftovers; remove_root; }
trap cleanup EXIT
mkdir -p "$root/home" "$root/cache" "$root/data" "$root/config" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_CACHE_HOME="$root/cache" XDG_DATA_HOME="$root/data" \
  XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run"
export LAUNCHER_TEST_ROOT="$root"
export NO_AT_BRIDGE=1 GTK_A11Y=none

if ((display)); then
  # Xvfb picks a free display itself (-displayfd), so tests can run side by side.
  exec 3> "$root/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -auth /dev/null >"$root/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    [[ -s "$root/display" ]] && break
    sleep 0.05
  done
  [[ -s "$root/display" ]] || { echo "Xvfb did not start:" >&2; cat "$root/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$root/display")"
  unset WAYLAND_DISPLAY
  # kill_leftovers may have ended Xvfb already (it carries the session's
  # environment too): neither step may fail the clean-up.
  cleanup() { kill_leftovers; kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; remove_root; }
fi
inner=("$@")

status=0
if ((keyring)); then
  # The keyring lives as long as the private bus; dbus-run-session ends both.
  dbus-run-session -- bash -c '
    echo -n test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    exec "$@"' bash "${inner[@]}" || status=$?
elif ((display)); then
  # A private bus keeps WebKit from autolaunching one through the display.
  dbus-run-session -- "${inner[@]}" || status=$?
else
  "${inner[@]}" || status=$?
fi
exit "$status"
