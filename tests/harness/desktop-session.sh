#!/usr/bin/env bash
# Runs a command the way a desktop session would host it, but private to the
# test: its own HOME and XDG folders, optionally a private Xvfb display
# (--display), a private Wayland compositor (--wayland: weston inside its own
# Xvfb) and a private D-Bus session with an unlocked gnome-keyring
# (--keyring). The private bus starts the desktop portal only with --portal.
# Everything it starts ends with it.
#
#   desktop-session.sh [--display] [--wayland] [--keyring] [--portal] -- command [args...]
set -euo pipefail

display=0 keyring=0 wayland=0 portal=0
while (($#)); do
  case "$1" in
    --display) display=1 ;;
    --wayland) display=1 wayland=1 ;;
    --keyring) keyring=1 ;;
    --portal) portal=1 ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
(($#)) || { echo "usage: $0 [--display] [--wayland] [--keyring] [--portal] -- command..." >&2; exit 2; }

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
if ((wayland)); then
  # weston's X11 backend shows the compositor's output as one window on the
  # Xvfb screen, and takes its pointer and keyboard from there: xdotool and
  # `import -window root` on DISPLAY reach what Wayland clients inside see.
  # The test's own tools keep DISPLAY; whatever it starts as a Wayland client
  # gets WAYLAND_DISPLAY (and should drop DISPLAY).
  cat > "$root/weston.ini" <<'INI'
[core]
idle-time=0
require-input=false

[shell]
background-color=0xff204060
panel-position=none
locking=false
animation=none
startup-animation=none
close-animation=none
focus-animation=none

[input-method]
path=
INI
  weston --backend=x11-backend.so --use-pixman --width=1600 --height=1000 --socket=wayland-test \
    --config="$root/weston.ini" --log="$root/weston.log" >/dev/null 2>&1 &
  weston_pid=$!
  for _ in $(seq 200); do
    [[ -S $XDG_RUNTIME_DIR/wayland-test ]] && break
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -S $XDG_RUNTIME_DIR/wayland-test ]] || { echo "weston did not start:" >&2; cat "$root/weston.log" >&2; exit 1; }
  export WAYLAND_DISPLAY=wayland-test
  cleanup() {
    kill_leftovers
    kill "$weston_pid" "$xvfb_pid" 2>/dev/null || true
    wait "$weston_pid" "$xvfb_pid" 2>/dev/null || true
    remove_root
  }
fi

# The private bus activates the host's session services (the keyring, dconf)
# but not the desktop portal, unless --portal asks for it: its file chooser
# would open a real dialog in any test that picks a folder. Of the portal,
# only the front end and its GTK back end: the document portal mounts a FUSE
# file system that a host program does not need.
bus_config() {
  local services="$root/dbus-services" dir file name
  mkdir -p "$services"
  for dir in /usr/local/share/dbus-1/services /usr/share/dbus-1/services; do
    for file in "$dir"/*.service; do
      [[ -e $file ]] || continue
      name=${file##*/}
      case $name in
        org.freedesktop.portal.Desktop.service | org.freedesktop.impl.portal.desktop.gtk.service)
          ((portal)) || continue ;;
        org.freedesktop.portal.* | org.freedesktop.impl.portal.*) continue ;;
      esac
      [[ -e $services/$name ]] || ln -s "$file" "$services/$name"
    done
  done
  cat > "$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  echo "$root/bus.conf"
}
inner=("$@")

status=0
if ((keyring)); then
  # The keyring lives as long as the private bus; dbus-run-session ends both.
  dbus-run-session --config-file="$(bus_config)" -- bash -c '
    echo -n test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    exec "$@"' bash "${inner[@]}" || status=$?
elif ((display || portal)); then
  # A private bus keeps WebKit from autolaunching one through the display.
  dbus-run-session --config-file="$(bus_config)" -- "${inner[@]}" || status=$?
else
  "${inner[@]}" || status=$?
fi
exit "$status"
