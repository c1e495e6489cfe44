#!/usr/bin/env bash
# korvel_opencv | head -3: once the reader has gone, the console lines are
# dropped and the window goes on; Escape still ends the program with status 0.
set -uo pipefail
program=$1
. "$(dirname "$0")/../e2e/x11.sh"
start_display

mkfifo "$e2e_tmp/pipe"
head -n 3 <"$e2e_tmp/pipe" >"$e2e_tmp/head" &
reader=$!
"$program" >"$e2e_tmp/pipe" 2>"$e2e_tmp/err" &
e2e_pid=$!
wait "$reader"
[ "$(wc -l <"$e2e_tmp/head")" = 3 ] || fail "the reader got $(wc -l <"$e2e_tmp/head") lines"

window=$(wait_for_window output)
sleep 1  # several frames write to the closed pipe
kill -0 "$e2e_pid" 2>/dev/null || fail "korvel_opencv ended after its output closed; stderr: $(cat "$e2e_tmp/err")"
xdotool windowfocus --sync "$window" key Escape
wait_for_exit "$e2e_pid"
e2e_pid=
[ "$exit_status" = 0 ] || fail "exit status $exit_status after Escape; stderr: $(cat "$e2e_tmp/err")"
echo "korvel_opencv with its output closed: window kept, exit $exit_status"
