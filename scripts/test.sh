#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: the release
# build, the sanitizer build (AddressSanitizer + UBSan), the threaded broad phase
# under ThreadSanitizer and a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${KORVEL_FUZZ_SECONDS:-30}  # per fuzz target
jobs=$(nproc)

scripts/install-deps.sh

# Leak detection is on: everything the tests, the bench and the viewers create
# is freed by the end of their run. Suppressions of outside libraries are
# tests/lsan.supp, which the viewers' end-to-end tests name themselves.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for preset in release sanitize; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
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
