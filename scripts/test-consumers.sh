#!/usr/bin/env bash
# Uses korvel the ways an outside project does. Builds the library static and
# shared, installs each into a temporary prefix and checks what got there, then
# builds and runs tests/consumer against it with find_package, with pkg-config
# and with add_subdirectory of this tree, as C++17 and as C++20, and the
# README's example (examples/) with find_package. Warnings are errors in every
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
jobs=${KORVEL_JOBS:-$(nproc)}  # build jobs
cxx=${CXX:-c++}
warnings=(-Wall -Wextra -Wpedantic -Werror)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command with its output kept aside, shown only when it fails.
quietly() {
    if ! "$@" >"$work/log" 2>&1; then
        cat "$work/log" >&2
        echo "FAILED: $*" >&2
        exit 1
    fi
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# configure_build SOURCE BUILD_DIR [CMAKE_ARGS...]
configure_build() {
    local from=$1 to=$2
    shift 2
    quietly cmake -S "$from" -B "$to" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
    quietly cmake --build "$to" -j "$jobs"
}

# install_library KIND PREFIX: the library alone, static or shared.
install_library() {
    local shared=OFF
    [ "$1" = shared ] && shared=ON
    configure_build "$source" "$work/$1/build" -DBUILD_SHARED_LIBS=$shared -DKORVEL_WERROR=ON \
        -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_APPS=OFF
    quietly cmake --install "$work/$1/build" --prefix "$2"
}

# The library, its headers, the CMake package and korvel.pc; nothing else.
check_installed_files() {
    local prefix=$1 file
    while IFS= read -r file; do
        case ${file#"$prefix"/} in
            include/korvel/*.h | lib/libkorvel.a | lib/libkorvel.so* | lib/cmake/korvel/*.cmake | lib/pkgconfig/korvel.pc) ;;
            *) fail "installed something that is not korvel's library: $file" ;;
        esac
    done < <(find "$prefix" -type f -o -type l)
    for file in "$prefix"/include/korvel/*.h; do
        grep -qx "#include <korvel/${file##*/}>" tests/consumer/hygiene.cpp ||
            fail "tests/consumer/hygiene.cpp does not include the public header korvel/${file##*/}"
    done
}

# A shared library exports namespace korvel alone; a static one defines no
# strong symbol outside it (the std:: template instances are weak).
check_symbols() {
    local prefix=$1 leaked
    if [ -e "$prefix/lib/libkorvel.so" ]; then
        leaked=$(nm -DC --defined-only "$prefix/lib/libkorvel.so" | cut -d' ' -f3- | grep -v '^korvel::' || true)
    else
        leaked=$(nm -C --defined-only --extern-only "$prefix/lib/libkorvel.a" |
            awk '$2 ~ /^[TDBR]$/ { $1 = $2 = ""; print substr($0, 3) }' | grep -v '^korvel::' || true)
    fi
    [ -z "$leaked" ] || fail "libkorvel exports names outside namespace korvel:"$'\n'"$leaked"
}

run_consumer() {
    local label=$1 program=$2
    quietly "$program"
    echo "   $label: $(tail -n 1 "$work/log")"
}

# The first fenced block after the README line holding MARKER.
readme_block() {
    awk -v marker="$1" 'found == 2 && /^```/ { exit }
        found == 2 { print }
        found == 1 && /^```/ { found = 2 }
        found == 0 && index($0, marker) { found = 1 }' README.md
}

check_readme_example() {
    diff -u <(readme_block "<!-- examples/overlaps.cpp -->") examples/overlaps.cpp ||
        fail "the README's example differs from examples/overlaps.cpp"
    diff -u <(readme_block "<!-- examples/CMakeLists.txt -->") examples/CMakeLists.txt ||
        fail "the README's example CMakeLists.txt differs from examples/CMakeLists.txt"
}

# build_example PREFIX DIR: the README's example, run, its output as the README shows it.
build_example() {
    configure_build examples "$2" -DCMAKE_PREFIX_PATH="$1" -DCMAKE_CXX_FLAGS="${warnings[*]}"
    "$2/overlaps" >"$2/output"
    diff -u <(readme_block "<!-- output of examples/overlaps.cpp -->") "$2/output" ||
        fail "examples/overlaps.cpp does not print what the README says"
}

# consumer_by_pkg_config PREFIX STANDARD PROGRAM: a plain compile command.
consumer_by_pkg_config() {
    local flags libdir
    export PKG_CONFIG_PATH=$1/lib/pkgconfig
    read -ra flags <<<"$(pkg-config --cflags --libs korvel)"
    libdir=$(pkg-config --variable=libdir korvel)
    unset PKG_CONFIG_PATH
    quietly "$cxx" -std="c++$2" "${warnings[@]}" tests/consumer/consumer.cpp tests/consumer/hygiene.cpp \
        -o "$3" "${flags[@]}" -Wl,-rpath,"$libdir"
}

# consumer_by_add_subdirectory KIND STANDARD DIR: korvel's tree inside the
# consumer's build, which must then build the library alone.
consumer_by_add_subdirectory() {
    local shared=OFF
    [ "$1" = shared ] && shared=ON
    configure_build tests/consumer "$3" -DKORVEL_SOURCE="$source" -DBUILD_SHARED_LIBS=$shared \
        -DKORVEL_WERROR=ON -DCMAKE_CXX_STANDARD="$2" -DCMAKE_CXX_STANDARD_REQUIRED=ON -DCMAKE_CXX_EXTENSIONS=OFF
    if ninja -C "$3" -t targets all | grep -q 'korvel_core\|korvel_bench\|korvel_qt\|korvel_opencv\|_tests'; then
        fail "add_subdirectory(korvel) builds more than the library"
    fi
}

check_readme_example
for kind in static shared; do
    prefix=$work/$kind/prefix
    echo "== korvel $kind: install, then consumers"
    install_library "$kind" "$prefix"
    check_installed_files "$prefix"
    check_symbols "$prefix"
    for standard in 17 20; do
        dir=$work/$kind/find_package-$standard
        configure_build tests/consumer "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_STANDARD="$standard" \
            -DCMAKE_CXX_STANDARD_REQUIRED=ON -DCMAKE_CXX_EXTENSIONS=OFF
        run_consumer "C++$standard find_package" "$dir/korvel_consumer"

        consumer_by_pkg_config "$prefix" "$standard" "$work/$kind/pkg-config-$standard"
        run_consumer "C++$standard pkg-config" "$work/$kind/pkg-config-$standard"

        dir=$work/$kind/add_subdirectory-$standard
        consumer_by_add_subdirectory "$kind" "$standard" "$dir"
        run_consumer "C++$standard add_subdirectory" "$dir/korvel_consumer"
    done
    build_example "$prefix" "$work/$kind/example"
    echo "   README example: as the README shows it"
done
echo "== consumers passed"
