#!/usr/bin/env bash
# The desktop session harness: its exit status is the command's, nothing the
# command started outlives it (a daemon that left its session, one that
# ignores SIGTERM), its folder goes, a private network hides the ports other
# processes hold, and the caller's fonts, locale and time zone are not the
# session's.
#   harness_test.sh HARNESS
set -euo pipefail
harness=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/harness-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The command's status comes back.
status=0
"$harness" -- sh -c 'exit 3' || status=$?
((status == 3)) || fail "exit status $status, not 3"

# Daemons: one double-forked into a session of its own, one that ignores
# SIGTERM; both write their process ids and the session's folder.
"$harness" --display -- bash -c '
  echo "$LAUNCHER_TEST_ROOT" > "$1/root"
  setsid bash -c "sleep 600 & echo \$! > \"$1/detached\"" & detaching=$!
  (trap "" TERM; exec sleep 600) & echo $! > "$1/stubborn"
  wait "$detaching"' bash "$work"
for name in detached stubborn; do
  pid=$(cat "$work/$name")
  [[ -n $pid ]] || fail "no process id for the $name daemon"
  if [[ -e /proc/$pid ]] && grep -qzx "LAUNCHER_TEST_ROOT=$(cat "$work/root")" "/proc/$pid/environ" 2>/dev/null; then
    fail "the $name daemon ($pid) outlived the session"
  fi
done
[[ ! -e $(cat "$work/root") ]] || fail "the session's folder is still there"

# What the caller's desktop brings does not reach the session: its own font
# configuration (full hinting, subpixel order), locale, time zone and scale.
cat > "$work/desktop-fonts.conf" <<'CONF'
<?xml version="1.0"?>
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <match target="font">
    <edit name="hintstyle" mode="assign"><const>hintfull</const></edit>
    <edit name="rgba" mode="assign"><const>rgb</const></edit>
  </match>
</fontconfig>
CONF
seen=$(FONTCONFIG_FILE="$work/desktop-fonts.conf" LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 LC_TIME=de_DE.UTF-8 \
  TZ=Pacific/Chatham GDK_SCALE=2 GSETTINGS_BACKEND=dconf "$harness" -- bash -c '
  echo "fonts: $(fc-match -f "%{family[0]} hintstyle %{hintstyle} rgba %{rgba} antialias %{antialias}" Arial)"
  echo "generic: $(fc-match -f "%{family[0]}" sans-serif)"
  echo "locale: $LANG $LC_ALL ${LC_TIME-unset} time zone: $(date +%Z) scale: $GDK_SCALE settings: $GSETTINGS_BACKEND"')
expected="fonts: Liberation Sans hintstyle 1 rgba 5 antialias True
generic: DejaVu Sans
locale: C.UTF-8 C.UTF-8 unset time zone: UTC scale: 1 settings: keyfile"
[[ $seen == "$expected" ]] || fail "the session kept the caller's desktop:
$seen
expected:
$expected"

# A port held outside is free inside a private network (where the machine
# allows one).
if unshare --net true 2>/dev/null; then
  exec 3< <(exec node -e '
const s = require("net").createServer().listen(0, "127.0.0.1", () => console.log(s.address().port));')
  holder=$!
  read -r port <&3
  "$harness" --private-network -- node -e '
const net = require("net"), port = Number(process.argv[1]);
const s = net.createServer().listen(port, "127.0.0.1", () => net.connect(port, "127.0.0.1", () => process.exit(0)));
s.on("error", (e) => { console.error(e.message); process.exit(1); });' "$port" || fail "port $port was not free in the private network"
  kill "$holder"
else
  echo "no network namespaces here: the private network is not tested"
fi
echo "the harness passed the status on and left nothing behind"
