#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: the release
# build, the sanitizer build (AddressSanitizer + UBSan), the threaded broad phase
# under ThreadSanitizer and a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${KORVEL_FUZZ_SECONDS:-30}  # per fuzz target
jobs=$(nproc)

scripts/install-deps.sh

# Warnings are errors in every build here (the presets read KORVEL_WERROR), and
# first the installed library is used as outside projects use it.
export KORVEL_WERROR=${KORVEL_WERROR:-ON}
echo "== consumers: korvel installed and used by outside projects"
scripts/test-consumers.sh

# Leak detection is on: everything the tests, the bench and the viewers create
# is freed by the end of their run. Suppressions of outside libraries are
# tests/lsan.supp, which the viewers' end-to-end tests name themselves.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Peers that Debian lacks, from the sources checked out beside the project.
peers=()
box2d3=../shared/peers/box2d-3.1.1.tar.gz
[ -f "$box2d3" ] && peers+=("-DKORVEL_BOX2D3_SOURCE=$box2d3")

for preset in release sanitize; do
    echo "== $preset build"
    # The release build also builds the Python module; its ctest runs the
    # module's tests (the test "python", a few seconds).
    python=()
    [ "$preset" = release ] && python=(-DKORVEL_PYTHON=ON)
    cmake --preset "$preset" "${peers[@]}" "${python[@]}" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$jobs"
done

echo "== tsan build: the threaded broad phase under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for target in korvel_world_fuzz korvel_bandsweep_fuzz; do
    echo "== $target for ${fuzz_seconds}s"
    mkdir -p "$corpus/$target"
    (cd "$corpus" && "$OLDPWD/build/fuzz/tests/fuzz/$target" -max_total_time="$fuzz_seconds" -max_len=512 \
        -print_final_stats=1 "$corpus/$target")
done
echo "== all passed"
