#!/usr/bin/env bash
# Installs what is missing, builds, and runs a viewer: korvel_qt (default) or
# korvel_opencv. Without a display it runs the viewer on a virtual one for a
# few seconds and saves a screenshot to build/korvel_<viewer>.png.
set -euo pipefail
cd "$(dirname "$0")/.."
viewer=${1:-qt}
case "$viewer" in
    qt | opencv) ;;
    *) echo "usage: $0 [qt|opencv]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target "korvel_$viewer"
program=build/release/$viewer/korvel_$viewer

if [ -n "${DISPLAY:-}" ]; then
    exec "$program"
fi

shot=$PWD/build/korvel_$viewer.png
title=MainWindow
[ "$viewer" = opencv ] && title=output
. tests/e2e/x11.sh
start_display
echo "No display: running korvel_$viewer on virtual display $DISPLAY for 5 seconds."
launch "$program"
window=$(wait_for_window "$title")
sleep 5
import -window "$window" "$shot"
echo "Its output, last lines:"
tail -n 5 "$e2e_tmp/out"
echo "Screenshot: $shot"
