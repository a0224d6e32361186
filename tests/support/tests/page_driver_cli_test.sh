#!/usr/bin/env bash
# The launcher-page-driver program against the real launcher: each request
# line is answered with one JSON line.
#   page_driver_cli_test.sh DRIVER LAUNCHER ARTIFACT_DIR
set -euo pipefail
driver=$1 launcher=$2 artifacts=$3
mkdir -p "$artifacts"
shot="$artifacts/page-driver-cli.png"
rm -f "$shot"

# The window closes a while after the evaluation that asks for it, so the
# evaluation's own answer gets back first even on a busy machine.
out=$(printf '%s\n' \
  "eval 1 + 1" \
  "eval window.__LAUNCHER__.core.invoke('launcher_platform')" \
  "eval Promise.reject('refused')" \
  "wait document.readyState === 'complete'" \
  "screenshot $shot" \
  "bogus" \
  "eval (setTimeout(() => window.__LAUNCHER__.core.invoke('close_window'), 1500), null)" \
  "exit-status" | "$driver" -- "$launcher")

expected='{"ok":true,"value":2}
{"ok":true,"value":{"os":"linux"}}
{"ok":false,"error":"refused"}
{"ok":true}
{"ok":true}
{"ok":false,"error":"unknown request bogus"}
{"ok":true,"value":null}
{"ok":true,"value":0}'

first=$(head -n1 <<<"$out")
rest=$(tail -n +2 <<<"$out")
if [[ ! "$first" =~ ^\{\"ok\":true,\"pid\":[0-9]+\}$ ]]; then
  echo "unexpected first line: $first" >&2
  exit 1
fi
if [[ "$rest" != "$expected" ]]; then
  echo "unexpected answers:" >&2
  diff <(echo "$expected") <(echo "$rest") >&2 || true
  exit 1
fi
[[ -s "$shot" ]] || { echo "no screenshot written" >&2; exit 1; }
echo "page driver program answered every request"
