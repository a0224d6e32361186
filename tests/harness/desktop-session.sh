#!/usr/bin/env bash
# Runs a command the way a desktop session would host it, but private to the
# test: its own HOME and XDG folders, optionally a private Xvfb display
# (--display), a private Wayland compositor (--wayland: weston inside its own
# Xvfb), a private D-Bus session with an unlocked gnome-keyring (--keyring)
# and a network namespace with only its own loopback (--private-network,
# where the machine allows it). The private bus starts the desktop portal only
# with --portal. Everything it starts ends with it.
#
#   desktop-session.sh [--display] [--wayland] [--keyring] [--portal] [--private-network] -- command [args...]
#
# The session runs under launcher-test-reaper (LAUNCHER_TEST_REAPER; the
# build's tests/harness/desktop-session wrapper sets it), a child subreaper:
# daemons that detach stay its descendants, and it ends them all once the
# command is done. Without it, the leftovers are found by the session's
# LAUNCHER_TEST_ROOT in their environment.
#
# A display mode is a start_* function below that runs inside the session
# and exports what its clients need; whatever it starts in the background
# ends with the session.
set -euo pipefail
harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

in_session=0
if [[ ${1-} == --in-session ]]; then in_session=1; shift; fi
args=("$@")
display=0 keyring=0 wayland=0 portal=0 private_network=0
while (($#)); do
  case "$1" in
    --display) display=1 ;;
    --wayland) display=1 wayland=1 ;;
    --keyring) keyring=1 ;;
    --portal) portal=1 ;;
    --private-network) private_network=1 ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
(($#)) || { echo "usage: $0 [--display] [--wayland] [--keyring] [--portal] [--private-network] -- command..." >&2; exit 2; }

# Waits until `test ARGS...` holds (a file appears), failing at once with the
# helper's exit status and the end of its log if the helper dies first.
wait_for_helper() {
  local what=$1 pid=$2 log=$3 status=0
  shift 3
  until test "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || status=$?
      echo "$what did not start (exit status $status):" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.02
  done
}

# A private Xvfb, 1600 x 1000 unless told (WIDTHxHEIGHT); DISPLAY points at
# it. Xvfb picks a free display itself (-displayfd), so tests can run side by
# side. It never resets (-noreset): by default the server starts over each
# time its last client leaves, dropping the root window's properties, and
# refuses whoever connects meanwhile, as a test's next tool often does (one
# connection in eight, in a loop of short clients).
start_x_display() {
  local root=$LAUNCHER_TEST_ROOT size=${1:-1600x1000}
  exec 3> "$root/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -auth /dev/null -noreset >"$root/xvfb.log" 2>&1 &
  exec 3>&-
  wait_for_helper Xvfb $! "$root/xvfb.log" -s "$root/display"
  export DISPLAY=":$(head -n1 "$root/display")"
  unset WAYLAND_DISPLAY
}

# weston's X11 backend shows the compositor's output as one window, of class
# "Weston Compositor", at the top left of the Xvfb screen, and takes its
# pointer and keyboard from there: xdotool and `import` of that window on
# DISPLAY reach what Wayland clients inside see.
# The test's own tools keep DISPLAY; whatever it starts as a Wayland client
# gets WAYLAND_DISPLAY (and should drop DISPLAY).
start_wayland() {
  local root=$LAUNCHER_TEST_ROOT
  cat > "$root/weston.ini" <<'INI'
[core]
idle-time=0
require-input=false

[shell]
background-color=0xff204060
cursor-theme=Adwaita
cursor-size=24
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
  local weston_pid=$!
  wait_for_helper weston "$weston_pid" "$root/weston.log" -S "$XDG_RUNTIME_DIR/wayland-test"
  # The socket comes before the output's window. weston follows the X
  # pointer only once the pointer has entered that window, and the pointer
  # it is mapped under often never does: once the window is shown, the
  # pointer leaves to the strip of screen below it and comes back.
  until xdotool search --onlyvisible --class '^Weston Compositor$' >/dev/null 2>&1; do
    wait_for_helper weston "$weston_pid" "$root/weston.log" -e /
    sleep 0.02
  done
  xdotool mousemove 800 1050 mousemove 800 500
  export WAYLAND_DISPLAY=wayland-test
}

# The private bus activates the host's session services (the keyring, dconf)
# but not the desktop portal, unless --portal asks for it: its file chooser
# would open a real dialog in any test that picks a folder. Of the portal,
# only the front end and its GTK back end: the document portal mounts a FUSE
# file system that a host program does not need.
bus_config() {
  local root=$LAUNCHER_TEST_ROOT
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

# The session itself: the displays, the bus and keyring, then the command.
# Runs under the reaper, which ends whatever it leaves behind.
run_session() {
  if ((wayland)); then
    start_x_display 1600x1100
    start_wayland
  elif ((display)); then
    start_x_display
  fi
  if ((keyring)); then
    # The keyring lives as long as the private bus; dbus-run-session ends both.
    exec dbus-run-session --config-file="$(bus_config)" -- bash -c '
      echo -n test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
      exec "$@"' bash "$@"
  elif ((display || portal)); then
    # A private bus keeps WebKit from autolaunching one through the display.
    exec dbus-run-session --config-file="$(bus_config)" -- "$@"
  fi
  exec "$@"
}

# What a desktop brings that changes how a program looks or speaks, pinned
# for the test: the fonts and their rendering (a fontconfig file of the
# harness's own in place of /etc/fonts, local.conf and the user's), GTK's
# settings, themes, DPI and scale, the desktop's settings (GSettings' keyfile
# backend on a file of the session's own: a test never reads nor writes the
# desktop's dconf), the locale and the time zone. Whatever the machine or the
# caller's environment holds, a test sees the same. Only tests run like this:
# the launcher itself, run by a player, keeps the player's fonts and settings.
pin_desktop() {
  export FONTCONFIG_FILE="$harness_dir/fonts.conf"
  unset FONTCONFIG_PATH FONTCONFIG_SYSROOT
  export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC
  unset LANGUAGE LC_CTYPE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_MESSAGES \
    LC_PAPER LC_NAME LC_ADDRESS LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION
  export GDK_SCALE=1 GDK_DPI_SCALE=1 XCURSOR_THEME=Adwaita XCURSOR_SIZE=24
  unset GTK_THEME GTK_MODULES GTK3_MODULES GTK_IM_MODULE GTK_CSD GTK_OVERLAY_SCROLLING \
    GDK_DEBUG GTK_DEBUG GTK_DATA_PREFIX GTK_EXE_PREFIX GTK_PATH XCURSOR_PATH QT_SCALE_FACTOR
  # Under X11, GTK reads its settings from files: the user's is read last
  # and overrides the system's (/etc/gtk-3.0/settings.ini, $XDG_CONFIG_DIRS),
  # and no XSETTINGS manager runs on the private display to override it in
  # turn. DPI 96 (in 1/1024). Under Wayland it reads the same from the
  # desktop's settings (GSettings), so the keyfile below says them again.
  # No recent files: a file chooser would open on its Recent view, where a
  # folder typed in its location cannot be accepted; it opens on the current
  # folder instead.
  mkdir -p "$XDG_CONFIG_HOME/gtk-3.0" "$XDG_CONFIG_HOME/glib-2.0/settings"
  cat > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini" <<'INI'
[Settings]
gtk-theme-name=Adwaita
gtk-icon-theme-name=Adwaita
gtk-cursor-theme-name=Adwaita
gtk-cursor-theme-size=24
gtk-font-name=DejaVu Sans 10
gtk-application-prefer-dark-theme=0
gtk-enable-animations=0
gtk-recent-files-enabled=0
gtk-xft-antialias=1
gtk-xft-hinting=1
gtk-xft-hintstyle=hintslight
gtk-xft-rgba=none
gtk-xft-dpi=98304
INI
  export GSETTINGS_BACKEND=keyfile
  cat > "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" <<'INI'
[org/gnome/desktop/interface]
gtk-theme='Adwaita'
icon-theme='Adwaita'
cursor-theme='Adwaita'
cursor-size=24
font-name='DejaVu Sans 10'
text-scaling-factor=1.0
font-antialiasing='grayscale'
font-hinting='slight'
font-rgba-order='rgb'
enable-animations=false
color-scheme='default'

[org/gnome/desktop/privacy]
remember-recent-files=false
INI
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
pin_desktop

status=0
reaper=${LAUNCHER_TEST_REAPER:-}
if [[ -n $reaper && -x $reaper ]]; then
  reaper_args=()
  if ((private_network)); then reaper_args+=(--private-network); fi
  "$reaper" "${reaper_args[@]}" -- "$BASH" "${BASH_SOURCE[0]}" --in-session "${args[@]}" || status=$?
else
  if ((private_network)); then
    echo "desktop-session: no reaper (LAUNCHER_TEST_REAPER), so no private network" >&2
  fi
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
