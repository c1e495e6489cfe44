#!/usr/bin/env bash
# A viewer without a display ends at once with status 1 and one line on
# standard error that says so and how to run it on a virtual display: with
# DISPLAY unset, and with DISPLAY naming a display that no server holds.
set -uo pipefail
program=$1
name=$(basename "$program")
. "$(dirname "$0")/x11.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A display number without a server: no socket and no lock file.
free=900
while [ -e "/tmp/.X11-unix/X$free" ] || [ -e "/tmp/.X$free-lock" ]; do free=$((free + 1)); done

check() {
    local what=$1
    shift
    timeout 60 env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$program" >"$tmp/out" 2>"$tmp/err"
    local status=$?
    [ "$status" = 1 ] || fail "$what: exit status $status, not 1; stderr: $(cat "$tmp/err")"
    [ "$(wc -l <"$tmp/err")" = 1 ] || fail "$what: standard error is not one line: $(cat "$tmp/err")"
    grep -q "^$name: .*display.*scripts/run\.sh" "$tmp/err" || fail "$what: unclear message: $(cat "$tmp/err")"
    [ ! -s "$tmp/out" ] || fail "$what: printed on standard output: $(head -n 3 "$tmp/out")"
}
check "DISPLAY unset" -u DISPLAY
check "no server on :$free" DISPLAY=":$free"
echo "$name without a display: $(cat "$tmp/err")"
