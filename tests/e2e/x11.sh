# Helpers for end-to-end tests of real windows on a private Xvfb display.
# Source it; every helper fails loudly with a message.
#
# A sanitizer build on two busy cores may take tens of seconds to open its
# first window, so every wait allows a minute (E2E_WAIT_SECONDS) and ends
# early only when the program it waits for has died.

e2e_wait=${E2E_WAIT_SECONDS:-60}
e2e_main=$BASHPID  # the test's own shell; fail ends it from any subshell
trap 'exit 1' USR1

# Prints the message, the program's stderr and Xvfb's log, and ends the test
# with status 1, also when called inside $(...) or another subshell.
fail() {
    echo "FAIL: $*" >&2
    show_logs >&2
    [ "$BASHPID" = "$e2e_main" ] || kill -USR1 "$e2e_main"
    exit 1
}

show_logs() {
    [ -n "${e2e_tmp:-}" ] || return 0
    local log
    for log in err xvfb.log; do
        [ -s "$e2e_tmp/$log" ] || continue
        echo "--- $log"
        tail -n 40 "$e2e_tmp/$log"
    done
}

# True while the program under test (e2e_pid) runs, or when none was started.
program_alive() {
    [ -z "${e2e_pid:-}" ] || kill -0 "$e2e_pid" 2>/dev/null
}

# Starts Xvfb on a free display, waits until it accepts a connection and
# exports DISPLAY; stops it on exit.
start_display() {
    e2e_tmp=$(mktemp -d)
    # -noreset: by default the server resets when its last client leaves, and
    # refuses connections while it does, which under load is long enough to
    # fail a program that connects just after the readiness check has left.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$e2e_tmp/display" 2>"$e2e_tmp/xvfb.log" &
    e2e_xvfb=$!
    trap 'stop_display' EXIT
    local tenths
    for ((tenths = 0; tenths < e2e_wait * 10; tenths++)); do
        [ -s "$e2e_tmp/display" ] && break
        kill -0 "$e2e_xvfb" 2>/dev/null || fail "Xvfb ended before naming its display"
        sleep 0.1
    done
    [ -s "$e2e_tmp/display" ] || fail "Xvfb named no display in ${e2e_wait}s"
    export DISPLAY=":$(cat "$e2e_tmp/display")"
    # Named is not yet serving: wait for a client's connection to succeed.
    for ((; tenths < e2e_wait * 10; tenths++)); do
        xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
        kill -0 "$e2e_xvfb" 2>/dev/null || fail "Xvfb on $DISPLAY ended before accepting a connection"
        sleep 0.1
    done
    fail "Xvfb on $DISPLAY accepted no connection in ${e2e_wait}s"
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
    local id tenths
    for ((tenths = 0; tenths < e2e_wait * 10; tenths++)); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) || true
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        program_alive || fail "the program ended before a window titled '$1' appeared"
        sleep 0.1
    done
    fail "no window titled '$1' appeared in ${e2e_wait}s"
}

# Waits up to the common wait for process $1, a child of this shell, to end
# and sets exit_status to its status.
wait_for_exit() {
    local pid=$1 limit=$e2e_wait tenths
    for ((tenths = 0; tenths < limit * 10; tenths++)); do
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
