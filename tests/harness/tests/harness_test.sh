#!/usr/bin/env bash
# The desktop session harness: its exit status is the command's, nothing the
# command started outlives it (a daemon that left its session, one that
# ignores SIGTERM), its folder goes, and a private network hides the ports
# other processes hold.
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
