#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: the release
# build, the sanitizer build (AddressSanitizer + UBSan), the threaded broad phase
# under ThreadSanitizer and a bounded fuzz run.
#
# The stages overlap where that only fills idle cores: the consumers' checks
# run beside the release build, and the sanitizer, ThreadSanitizer and fuzz
# builds run from the start in the background at the lowest priority, so
# that they take what the foreground leaves idle (configures, the tail of a
# test run, the viewers' end-to-end runs, which run alone) and next to
# nothing from the tests. Each stage's tests start only when its build is done.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${KORVEL_FUZZ_SECONDS:-30}  # per fuzz target
jobs=$(nproc)

scripts/install-deps.sh

# Warnings are errors in every build here (the presets read KORVEL_WERROR).
export KORVEL_WERROR=${KORVEL_WERROR:-ON}

# Leak detection is on: everything the tests, the bench and the viewers create
# is freed by the end of their run. Suppressions of outside libraries are
# tests/lsan.supp, which the viewers' end-to-end tests name themselves.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# configure PRESET: configures the preset, output hidden, with the flags
# below and, where the bench is built, the peers that Debian lacks, from the
# sources checked out beside the project.
#
# Line tables are all that the suite's reports need (a sanitizer's stack, a
# failed test's, a fuzz crash's): CI builds with less debug info than the
# presets' full -g, which compiles about a fifth faster. A build folder
# configured here keeps these flags; `cmake --preset NAME --fresh` restores
# the preset's own.
#
# The sanitizer build optimises the library and the viewers' classes alone
# (-O1, KORVEL_ENGINE_OPTIONS): its tests then run in about two thirds of
# the time, for a few seconds more of building, where -O1 everywhere would
# cost more to build (the tests' and the bench's sources) than it saves.
# The fault tests and the viewers' classes' tests are the exception
# (KORVEL_ORACLE_TEST_OPTIONS): they spend most of their time in their
# brute-force oracles, and run in about half the time at -O1.
#
# The sanitizer and ThreadSanitizer builds compile each test program a few
# sources at a time (KORVEL_UNITY_TESTS), which parses gtest's and the
# library's headers far less often; the release build compiles every test
# file alone, so that one that does not compile by itself still fails here.
export box2d3=../shared/peers/box2d-3.1.1.tar.gz
configure() {
    local args=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG=-g1)
    case $1 in
        release | sanitize) [ -f "$box2d3" ] && args+=("-DKORVEL_BOX2D3_SOURCE=$box2d3") ;;
    esac
    [ "$1" = sanitize ] && args+=(-DKORVEL_ENGINE_OPTIONS=-O1 -DKORVEL_ORACLE_TEST_OPTIONS=-O1)
    case $1 in
        sanitize | tsan) args+=(-DKORVEL_UNITY_TESTS=ON) ;;
    esac
    # The release build also builds the Python module; its ctest runs the
    # module's tests (the test "python", a few seconds).
    [ "$1" = release ] && args+=(-DKORVEL_PYTHON=ON)
    cmake --preset "$1" "${args[@]}" >/dev/null
}
export -f configure

logs=$(mktemp -d)
later_builds_pid=
consumers_pid=
stop_background() {
    # Each background stage is a process group of its own (setsid): ended
    # with all it started.
    local pid
    for pid in $later_builds_pid $consumers_pid; do
        kill -- "-$pid" 2>/dev/null || true
    done
    rm -rf "$logs"
}
trap stop_background EXIT

# later_builds LOGS: configures and builds the sanitize, tsan and fuzz
# presets one after the other, each into LOGS/PRESET.log, marking each done
# with LOGS/PRESET.built (or LOGS/PRESET.failed).
later_builds() {
    local logs=$1 preset
    for preset in sanitize tsan fuzz; do
        if configure "$preset" >"$logs/$preset.log" 2>&1 &&
            cmake --build --preset "$preset" >>"$logs/$preset.log" 2>&1; then
            touch "$logs/$preset.built"
        else
            touch "$logs/$preset.failed"
            return 1
        fi
    done
}
export -f later_builds
# Where the kernel groups processes by session for the scheduler (autogroups),
# a session's share goes by the session's nice value, not by its processes':
# the background session is made the lowest too.
setsid nice -n 19 bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; later_builds "$@"' later_builds "$logs" &
later_builds_pid=$!

# background_nice N: the background builds' nice value, their session's as
# well. A build waited for gets the normal priority back (as root), as it is
# then what everything waits for, also beside other work on the machine.
background_nice() {
    renice -n "$1" -g "$later_builds_pid" >/dev/null 2>&1 || true
    { echo "$1" >"/proc/$later_builds_pid/autogroup"; } 2>/dev/null || true
}

# wait_for_build PRESET: waits for the background build of PRESET, shows its
# output and fails when it failed.
wait_for_build() {
    echo "== $1 build"
    if [ ! -e "$logs/$1.built" ] && [ ! -e "$logs/$1.failed" ]; then
        background_nice 0
        while [ ! -e "$logs/$1.built" ] && [ ! -e "$logs/$1.failed" ]; do
            kill -0 "$later_builds_pid" 2>/dev/null || break
            sleep 1
        done
        background_nice 19
    fi
    cat "$logs/$1.log"
    [ -e "$logs/$1.built" ] || { echo "FAILED: the $1 build" >&2; exit 1; }
}

# run_tests PRESET: its tests, the longest first as last measured
# (scripts/test-costs/PRESET.txt, which is ctest's own record of a run:
# build/PRESET/Testing/Temporary/CTestCostData.txt; a test it lacks starts
# last, after the ones it names).
run_tests() {
    local costs=build/$1/Testing/Temporary/CTestCostData.txt
    if [ -f "scripts/test-costs/$1.txt" ] && [ ! -f "$costs" ]; then
        mkdir -p "$(dirname "$costs")"
        cp "scripts/test-costs/$1.txt" "$costs"
    fi
    ctest --preset "$1" -j "$jobs"
}

# First the installed library is used as outside projects use it, beside the
# release build.
setsid scripts/test-consumers.sh >"$logs/consumers.log" 2>&1 &
consumers_pid=$!

echo "== release build"
configure release
cmake --build --preset release

echo "== consumers: korvel installed and used by outside projects"
consumers_passed=yes
wait "$consumers_pid" || consumers_passed=no
consumers_pid=
cat "$logs/consumers.log"
[ "$consumers_passed" = yes ] || { echo "FAILED: the consumers" >&2; exit 1; }

run_tests release

wait_for_build sanitize
run_tests sanitize

wait_for_build tsan
echo "== tsan: the threaded broad phase under ThreadSanitizer"
run_tests tsan

wait_for_build fuzz
wait "$later_builds_pid"
later_builds_pid=
# The fuzz targets run side by side, each on a core of its own for its
# fuzz_seconds.
corpus=$logs/corpus
fuzzers=()
for target in korvel_world_fuzz korvel_bandsweep_fuzz; do
    echo "== $target for ${fuzz_seconds}s"
    mkdir -p "$corpus/$target"
    (cd "$corpus" && "$OLDPWD/build/fuzz/tests/fuzz/$target" -max_total_time="$fuzz_seconds" -max_len=512 \
        -print_final_stats=1 "$corpus/$target") >"$logs/$target.log" 2>&1 &
    fuzzers+=("$target:$!")
done
fuzz_failed=
for fuzzer in "${fuzzers[@]}"; do
    wait "${fuzzer#*:}" || fuzz_failed+=" ${fuzzer%%:*}"
    echo "== ${fuzzer%%:*}"
    cat "$logs/${fuzzer%%:*}.log"
done
[ -z "$fuzz_failed" ] || { echo "FAILED:$fuzz_failed" >&2; exit 1; }
echo "== all passed"
