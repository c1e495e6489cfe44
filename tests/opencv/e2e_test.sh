#!/usr/bin/env bash
# korvel_opencv in a real window: the corner dump, timing lines, the picture,
# and Escape ending it with status 0.
set -uo pipefail
program=$1
shot=$2
. "$(dirname "$0")/../e2e/x11.sh"
start_display

launch "$program"
window=$(wait_for_window output)

for ((tenths = 0; tenths < e2e_wait * 10; tenths++)); do
    [ "$(grep -c '^SAP: ' "$e2e_tmp/out")" -ge 5 ] && break
    program_alive || fail "korvel_opencv ended after $(grep -c '^SAP: ' "$e2e_tmp/out") timing lines"
    sleep 0.1
done
sleep 0.3
import -window "$window" "$shot" || fail "no screenshot"

xdotool windowfocus --sync "$window" key Escape
wait_for_exit "$e2e_pid"
e2e_pid=
[ "$exit_status" = 0 ] || fail "exit status $exit_status after Escape; stderr: $(cat "$e2e_tmp/err")"

# The dump: 10 to 28 lines, positions in order, coordinates never decreasing,
# every id twice, its low corner first.
dump=$(grep -v '^SAP: ' "$e2e_tmp/out")
lines=$(printf '%s\n' "$dump" | wc -l)
[ "$lines" -ge 10 ] && [ "$lines" -le 28 ] || fail "dump has $lines lines"
printf '%s\n' "$dump" | awk '
    NF != 4 || $1 != NR - 1 || $3 < last || $3 != int($3) { print "bad dump line: " $0; bad = 1 }
    { last = $3; seen[$2]++; if (seen[$2] == 1 && $4 != 1 || seen[$2] == 2 && $4 != 0) { print "bad corner order: " $0; bad = 1 } }
    END { for (id in seen) if (seen[id] != 2) { print "id " id " seen " seen[id] " times"; bad = 1 }
          if (length(seen) * 2 != NR) bad = 1; exit bad }' || fail "corner dump"
[ "$(grep -v '^SAP: ' "$e2e_tmp/out" | tail -n +$((lines + 1)) | wc -l)" = 0 ] || fail "dump lines after the timings"

number='[0-9.]+(e[-+][0-9]+)?'
timings=$(grep -c '^SAP: ' "$e2e_tmp/out")
[ "$timings" -ge 5 ] || fail "only $timings timing lines"
bad=$(grep '^SAP: ' "$e2e_tmp/out" | grep -v -E "^SAP: $number; BF: $number\$" | head -n 3)
[ -z "$bad" ] || fail "timing lines of the wrong form: $bad"

# The picture: an 800 by 600 black image with coloured outlines and white labels.
[ "$(im "$shot" -format '%wx%h' info:)" = 800x600 ] || fail "window is $(im "$shot" -format '%wx%h' info:)"
total=$(pixel_count "$shot")
black=$(count_colour "$shot" 0 0 0)
outlines=$(($(count_colour "$shot" 255 0 0) + $(count_colour "$shot" 128 128 0) + $(count_colour "$shot" 0 128 0)))
white=$(count_colour "$shot" 255 255 255)
[ $((black * 10)) -ge $((total * 8)) ] || fail "only $black of $total pixels black"
[ "$outlines" -ge 100 ] || fail "only $outlines outline pixels"
[ "$white" -ge 20 ] || fail "only $white label pixels"
echo "korvel_opencv: $lines dump lines, $timings timing lines, $outlines outline pixels, exit $exit_status"
