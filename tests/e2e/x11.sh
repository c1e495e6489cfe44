# Helpers for end-to-end tests of real windows on a private Xvfb display.
# Source it; every helper fails loudly with a message.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Starts Xvfb on a free display and exports DISPLAY; stops it on exit.
start_display() {
    e2e_tmp=$(mktemp -d)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$e2e_tmp/display" 2>"$e2e_tmp/xvfb.log" &
    e2e_xvfb=$!
    trap 'stop_display' EXIT
    for _ in $(seq 100); do
        [ -s "$e2e_tmp/display" ] && break
        sleep 0.1
    done
    [ -s "$e2e_tmp/display" ] || fail "Xvfb did not start: $(cat "$e2e_tmp/xvfb.log")"
    export DISPLAY=":$(cat "$e2e_tmp/display")"
}

stop_display() {
    [ -n "${e2e_pid:-}" ] && kill "$e2e_pid" 2>/dev/null
    kill "$e2e_xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$e2e_tmp"
}

# Starts the program $@ in the background with its output in $e2e_tmp/out
# and $e2e_tmp/err; e2e_pid is its process id.
launch() {
    "$@" >"$e2e_tmp/out" 2>"$e2e_tmp/err" &
    e2e_pid=$!
}

# Prints the id of the first visible window whose title is exactly $1.
wait_for_window() {
    local id
    for _ in $(seq 150); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) || true
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    fail "no window titled '$1' appeared"
}

# Waits up to $2 seconds for process $1, a child of this shell, to end and
# sets exit_status to its status.
wait_for_exit() {
    local pid=$1 limit=$2
    for _ in $(seq $((limit * 10))); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            exit_status=$?
            return 0
        fi
        sleep 0.1
    done
    fail "process $pid still running after ${limit}s"
}

# Number of pixels of colour r,g,b in image $1.
count_colour() {
    im "$1" -fill black +opaque "rgb($2,$3,$4)" -fill white -opaque "rgb($2,$3,$4)" \
        -format '%[fx:int(mean*w*h+0.5)]' info:
}

# Pixel count of image $1.
pixel_count() {
    im "$1" -format '%[fx:w*h]' info:
}

# ImageMagick's own convert, whatever else is on PATH under that name.
im() {
    /usr/bin/convert "$@"
}
