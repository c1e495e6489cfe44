#!/usr/bin/env bash
# korvel_qt in a real window: black view with coloured outlines, timings in
# the labels, and a clean exit when the window is closed.
set -uo pipefail
program=$1
close_window=$2
shot=$3
. "$(dirname "$0")/../e2e/x11.sh"
start_display

launch "$program"
window=$(wait_for_window MainWindow)
# Ticks have run once no white start-up outline is left; a loaded machine may
# take a while to get there.
for ((tenths = 0; tenths < e2e_wait * 10; tenths += 5)); do
    sleep 0.5
    program_alive || fail "korvel_qt ended before its first ticks"
    import -window "$window" "$shot" || fail "no screenshot"
    [ "$(count_colour "$shot" 255 255 255)" -lt 200 ] && break
done

"$close_window" "$window" || fail "could not ask the window to close"
wait_for_exit "$e2e_pid"
e2e_pid=
[ "$exit_status" = 0 ] || fail "exit status $exit_status after closing; stderr: $(cat "$e2e_tmp/err")"

[ "$(im "$shot" -format '%wx%h' info:)" = 706x566 ] || fail "window is $(im "$shot" -format '%wx%h' info:)"
black=$(count_colour "$shot" 0 0 0)
outlines=$(($(count_colour "$shot" 255 0 0) + $(count_colour "$shot" 128 128 0) + $(count_colour "$shot" 0 128 0)))
[ "$black" -ge 200000 ] || fail "only $black black pixels in the view"
[ "$outlines" -ge 50 ] || fail "only $outlines outline pixels"
[ "$(count_colour "$shot" 255 255 255)" -lt 200 ] || fail "white outlines left: no tick ran"
# The labels' text: dark pixels right of the view.
im "$shot" -crop 186x120+520+0 +repage "$e2e_tmp/labels.png"
text=$(im "$e2e_tmp/labels.png" -colorspace gray -threshold 40% -negate -format '%[fx:int(mean*w*h+0.5)]' info:)
[ "$text" -ge 40 ] || fail "only $text text pixels in the label area"
echo "korvel_qt: $black black, $outlines outline, $text text pixels, exit $exit_status"
