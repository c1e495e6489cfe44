#!/usr/bin/env bash
# Uses korvel the ways an outside project does. Builds the library once static
# (with no build type: it must default to Release) and once shared, installs
# each into a prefix of its own and both into one, and checks what got there,
# that neither install changed the other's files, and which library
# find_package chooses in each prefix. Then builds and runs tests/consumer, as
# C++17 and C++20 with -Wshadow -Wconversion -Wsign-conversion among the
# errors: against the prefix holding both with find_package (each component)
# and pkg-config (korvel and korvel-static), and with korvel's tree in its own
# build through add_subdirectory and the README's FetchContent lines; and the
# README's example with each library; the C API from tests/consumer/consumer.c,
# a C99 program, in a C project (tests/consumer/c) with find_package and from
# pkg-config, with each library. Last, the Debian packages cpack makes
# from the two builds: their fields and files, then, as root, installed with
# dpkg, used, and removed again. KORVEL_JOBS builds or compiles run at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
cpus=$(nproc)
jobs=${KORVEL_JOBS:-$((cpus < 4 ? cpus : 4))}  # compiles at once: builds at once, each one a job
cxx=${CXX:-c++}
cc=${CC:-cc}
warnings=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
defaulted="korvel: no CMAKE_BUILD_TYPE given, building Release"
work=$(mktemp -d)
installed_debs=()
trap '(remove_debs) || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# logged LOG COMMAND...: runs the command with its output in LOG, shown only
# when it fails.
logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

quietly() {
    logged "$(mktemp -p "$work" log.XXXXXX)" "$@"
}

# at_once COMMAND...: runs the commands (each a function and its arguments
# in one word: "build_x a b") in the background, $jobs at a time, in the order
# given (the longest first); fails when any of them fails.
at_once() {
    local command pids=() finished=0
    for command in "$@" ""; do
        while [ $((${#pids[@]} - finished)) -gt 0 ] && { [ $((${#pids[@]} - finished)) -ge "$jobs" ] || [ -z "$command" ]; }; do
            if ! wait "${pids[finished]}"; then
                kill "${pids[@]}" 2>/dev/null || true
                wait
                exit 1
            fi
            finished=$((finished + 1))
        done
        [ -n "$command" ] || break
        eval "$command" &
        pids+=($!)
    done
}

# configure SOURCE BUILD_DIR [CMAKE_ARGS...]: the output stays in BUILD_DIR.log.
configure() {
    local from=$1 to=$2
    shift 2
    mkdir -p "$(dirname "$to")"
    logged "$to.log" cmake -S "$from" -B "$to" -G Ninja "$@"
}

# build BUILD_DIR: one job, as builds run side by side (at_once).
build() {
    quietly cmake --build "$1" -j 1
}

cache_value() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

shared_flag() {
    if [ "$1" = shared ]; then echo ON; else echo OFF; fi
}

# check_build_type BUILD_DIR TYPE DEFAULTED: the cached build type, and whether
# the configure output says korvel chose it.
check_build_type() {
    [ "$(cache_value "$1" CMAKE_BUILD_TYPE)" = "$2" ] ||
        fail "${1##*/}: CMAKE_BUILD_TYPE is '$(cache_value "$1" CMAKE_BUILD_TYPE)', not '$2'"
    if grep -q "$defaulted" "$1.log"; then
        [ "$3" = yes ] || fail "${1##*/}: korvel chose a build type where it was not its to choose"
    else
        [ "$3" = no ] || fail "${1##*/}: the configure output does not say that korvel chose Release"
    fi
}

# A build of korvel itself defaults to Release; a type given, or a
# multi-config generator, is left alone (a build that korvel is part of is
# checked with the consumers below).
check_build_type_rule() {
    local common=(-DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_APPS=OFF)
    configure "$source" "$work/type-debug" -DCMAKE_BUILD_TYPE=Debug "${common[@]}"
    check_build_type "$work/type-debug" Debug no
    logged "$work/type-multi.log" cmake -S "$source" -B "$work/type-multi" -G "Ninja Multi-Config" "${common[@]}"
    check_build_type "$work/type-multi" "" no
}

# configure_library KIND [CMAKE_ARGS...]: the library alone, static or shared.
configure_library() {
    local kind=$1
    shift
    configure "$source" "$work/$kind/build" -DBUILD_SHARED_LIBS="$(shared_flag "$kind")" -DKORVEL_WERROR=ON \
        -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_APPS=OFF "$@"
}

install_library() {
    quietly cmake --install "$work/$1/build" --prefix "$2"
}

# check_installed_files KIND PREFIX: the library, the headers, the CMake
# package with KIND's export and KIND's pkg-config file; nothing else.
check_installed_files() {
    local prefix=$2 own unexpected file
    case $1 in
        static) own='lib/libkorvel\.a|lib/cmake/korvel/korvel-static-targets(-release)?\.cmake|lib/pkgconfig/korvel-static\.pc' ;;
        shared) own='lib/libkorvel\.so(\.[0-9.]+)?|lib/cmake/korvel/korvel-shared-targets(-release)?\.cmake|lib/pkgconfig/korvel\.pc' ;;
    esac
    unexpected=$(files_in "$prefix" | grep -Evx "include/korvel/[^/]+\.h|lib/cmake/korvel/korvelConfig(Version)?\.cmake|$own" || true)
    [ -z "$unexpected" ] || fail "the $1 install holds what is not its library:"$'\n'"$unexpected"
    for file in "$prefix"/include/korvel/*.h; do
        grep -qx "#include <korvel/${file##*/}>" tests/consumer/hygiene.cpp ||
            fail "tests/consumer/hygiene.cpp does not include the public header korvel/${file##*/}"
    done
}

# A shared library exports namespace korvel and the C API's korvel_ functions
# alone, and nothing of korvel::detail (the engine behind BroadPhase is not
# part of the ABI); a static one defines no strong symbol outside them (the
# std:: template instances are weak).
check_symbols() {
    local prefix=$1 leaked
    if [ -e "$prefix/lib/libkorvel.so" ]; then
        leaked=$(nm -DC --defined-only "$prefix/lib/libkorvel.so" | cut -d' ' -f3- |
            grep -Ev '^(korvel::|korvel_)' || true)
        leaked+=$(nm -DC --defined-only "$prefix/lib/libkorvel.so" | cut -d' ' -f3- | grep -E 'korvel::detail::' || true)
    else
        leaked=$(nm -C --defined-only --extern-only "$prefix/lib/libkorvel.a" |
            awk '$2 ~ /^[TDBR]$/ { $1 = $2 = ""; print substr($0, 3) }' | grep -Ev '^(korvel::|korvel_)' || true)
    fi
    [ -z "$leaked" ] || fail "libkorvel exports names outside namespace korvel and korvel_:"$'\n'"$leaked"
}

files_in() {
    (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort)
}

# check_side_by_side KIND...: the prefix that the libraries KIND were
# installed into has exactly the files of their lone installs, each as its
# own install left it, so the files both install are the same from either.
check_side_by_side() {
    local both=$work/both/prefix file kind
    diff -u <(files_in "$both") <(for kind in "$@"; do files_in "$work/$kind/prefix"; done | sort -u) ||
        fail "the prefix holding $* has other files than their lone installs"
    for kind in "$@"; do
        while IFS= read -r file; do
            cmp -s "$work/$kind/prefix/$file" "$both/$file" ||
                fail "$file of the $kind install differs in the prefix that holds $*"
        done < <(files_in "$work/$kind/prefix")
    done
}

# check_links KIND PROGRAM [LIBDIR]: a static program needs no libkorvel; a
# shared one loads it from LIBDIR.
check_links() {
    local loaded
    loaded=$(ldd "$2" | awk '$1 ~ /^libkorvel/ { print $3 }')
    if [ "$1" = static ]; then
        [ -z "$loaded" ] || fail "${2#"$work"/} should link korvel statically, loads $loaded"
    else
        case $(readlink -f "$loaded") in
            "$(readlink -f "$3")"/*libkorvel.so.*) ;;
            *) fail "${2#"$work"/} should load libkorvel from $3, loads '$loaded'" ;;
        esac
    fi
}

# run_consumer LABEL KIND PROGRAM [LIBDIR]
run_consumer() {
    local output
    check_links "$2" "$3" "${4:-}"
    output=$("$3" 2>&1) || fail "$1: $output"
    echo "   $1 ($2): ${output##*$'\n'}"
}

# The first fenced block after the README line holding MARKER, without the
# indentation of its fence (a block in a list is indented).
readme_block() {
    awk -v marker="$1" 'found == 2 && /^ *```/ { exit }
        found == 2 { print substr($0, indent + 1) }
        found == 1 && /^ *```/ { found = 2; indent = index($0, "`") - 1 }
        found == 0 && index($0, marker) { found = 1 }' README.md
}

check_readme_blocks() {
    local file
    for file in examples/overlaps.cpp examples/CMakeLists.txt tests/consumer/fetchKorvel.cmake; do
        diff -u <(readme_block "<!-- $file -->") "$file" || fail "the README's $file differs from the file"
    done
}

# check_choice PREFIX EXPECTED [CMAKE_ARGS...]: which library find_package
# gives the consumer (static or shared), or "none: MESSAGE" when it must fail
# saying MESSAGE. One build directory per prefix, configured again each time.
check_choice() {
    local prefix=$1 expected=$2 name=${1#"$work"/} dir
    dir=$work/choice-${name//\//-}
    shift 2
    local args=(-DCMAKE_PREFIX_PATH="$prefix" -DKORVEL_STANDARDS= -UKORVEL_COMPONENT -UBUILD_SHARED_LIBS "$@")
    if [ "${expected%%:*}" = none ]; then
        if cmake -S tests/consumer -B "$dir" -G Ninja "${args[@]}" >"$dir.log" 2>&1; then
            fail "find_package(korvel) in ${prefix#"$work"/} with $* should fail"
        fi
        grep -qF "${expected#none: }" "$dir.log" || { cat "$dir.log" >&2; fail "find_package(korvel) with $* does not say '${expected#none: }'"; }
    else
        logged "$dir.log" cmake -S tests/consumer -B "$dir" -G Ninja "${args[@]}" -DKORVEL_EXPECT="$expected"
    fi
}

check_choices() {
    local both=$work/both/prefix static=$work/static/prefix shared=$work/shared/prefix
    check_choice "$both" shared
    check_choice "$both" static -DBUILD_SHARED_LIBS=OFF
    check_choice "$both" shared -DBUILD_SHARED_LIBS=ON
    check_choice "$both" static -DKORVEL_COMPONENT=static -DBUILD_SHARED_LIBS=ON
    check_choice "$both" shared -DKORVEL_COMPONENT=shared -DBUILD_SHARED_LIBS=OFF
    check_choice "$both" "none: not both" "-DKORVEL_COMPONENT=static;shared"
    check_choice "$both" "none: has no component dynamic" -DKORVEL_COMPONENT=dynamic
    check_choice "$static" static
    check_choice "$static" static -DBUILD_SHARED_LIBS=ON
    check_choice "$static" "none: the shared korvel library is not installed" -DKORVEL_COMPONENT=shared
    check_choice "$shared" shared -DBUILD_SHARED_LIBS=OFF
    check_choice "$shared" "none: the static korvel library is not installed" -DKORVEL_COMPONENT=static
    echo "   find_package chooses as the README says, in each prefix"
}

# consumer_by_find_package KIND PREFIX DIR [STANDARDS]
consumer_by_find_package() {
    local standard
    configure tests/consumer "$3" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$2" -DKORVEL_COMPONENT="$1" \
        -DKORVEL_EXPECT="$1" -DKORVEL_STANDARDS="${4:-17;20}"
    build "$3"
    for standard in ${4:-17 20}; do
        run_consumer "C++$standard find_package COMPONENTS $1" "$1" "$3/korvel_consumer$standard" "$2/lib"
    done
}

# consumer_by_pkg_config PC_DIR PACKAGE STANDARD PROGRAM: a plain compile
# command, with an rpath into a temporary prefix. STANDARD c99 compiles the C
# program with the C compiler, which links no C++ runtime of its own.
consumer_by_pkg_config() {
    local flags libdir kind=shared rpath=() label="C++$3"
    local compile=("$cxx" -std="c++$3" "${warnings[@]}" tests/consumer/consumer.cpp tests/consumer/hygiene.cpp)
    [ "$2" = korvel-static ] && kind=static
    [ "$3" = c99 ] && compile=("$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.c) label=C99
    read -ra flags <<<"$(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs "$2")"
    libdir=$(PKG_CONFIG_PATH=$1 pkg-config --variable=libdir "$2")
    [[ $libdir == "$work"/* ]] && rpath=(-Wl,-rpath,"$libdir")
    quietly "${compile[@]}" -o "$4" "${flags[@]}" "${rpath[@]}"
    run_consumer "$label pkg-config $2" "$kind" "$4" "$libdir"
}

# c_consumer_by_find_package KIND PREFIX DIR: the C program in a project that
# enables C alone.
c_consumer_by_find_package() {
    configure tests/consumer/c "$3" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$2" -DKORVEL_COMPONENT="$1"
    build "$3"
    run_consumer "C99 find_package COMPONENTS $1" "$1" "$3/korvel_c_consumer" "$2/lib"
}

# make_archive FILE: the tree under test as the README's source archive, the
# files git tracks or would track as they are in the working tree (a tree
# that is not a git checkout: all of it but build/). Each file once, also
# while a merge lists a conflicted one per side.
make_archive() {
    if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$source" && git ls-files -z --cached --others --exclude-standard | sort -zu |
            tar --null --files-from=- --ignore-failed-read --transform='s|^|korvel/|' -czf "$1" 2>/dev/null)
    else
        tar -C "$source" --exclude=./build --exclude-vcs --transform='s|^\./|korvel/|' -czf "$1" .
    fi
}

# consumer_in_tree KIND DIR CMAKE_ARGS...: korvel's tree inside the consumer's
# build, which must then build the library alone and keep its own (here no)
# build type.
consumer_in_tree() {
    local kind=$1 dir=$2 standard
    shift 2
    configure tests/consumer "$dir" -DBUILD_SHARED_LIBS="$(shared_flag "$kind")" -DKORVEL_WERROR=ON \
        -DKORVEL_EXPECT="$kind" "$@"
    check_build_type "$dir" "" no
    if ninja -C "$dir" -t targets all | grep -q 'korvel_core\|korvel_bench\|korvel_qt\|korvel_opencv\|_tests'; then
        fail "korvel taken in by $* builds more than the library"
    fi
    build "$dir"
    for standard in 17 20; do
        run_consumer "C++$standard ${dir##*/}" "$kind" "$dir/korvel_consumer$standard" "$dir"
    done
}

# build_example KIND PREFIX DIR: the README's example with no component asked
# for, run, its output as the README shows it.
build_example() {
    configure examples "$3" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$2" \
        -DBUILD_SHARED_LIBS="$(shared_flag "$1")" -DCMAKE_CXX_FLAGS="${warnings[*]}"
    build "$3"
    check_links "$1" "$3/overlaps" "$2/lib"
    diff -u <(readme_block "<!-- output of examples/overlaps.cpp -->") <("$3/overlaps") ||
        fail "examples/overlaps.cpp does not print what the README says"
    echo "   README example ($1): as the README shows it"
}

# deb_files DEB: the files a package holds, as paths under /usr.
deb_files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort
}

# check_deb DEB PACKAGE DEPENDS_PATTERN SECTION
check_deb() {
    local field value
    for field in Package Version Maintainer Section Architecture Depends Description; do
        value=$(dpkg-deb -f "$1" "$field")
        case $field in
            Package) [ "$value" = "$2" ] ;;
            Version) [ "$value" = "$version-1" ] ;;
            Maintainer) [[ $value == *?' <'?*@?*'>' ]] ;;
            Section) [ "$value" = "$4" ] ;;
            Architecture) [ "$value" = "$(dpkg --print-architecture)" ] ;;
            Depends) [[ $value =~ $3 ]] ;;
            Description) [[ $value == *broad-phase* ]] ;;
        esac || fail "${1##*/}: $field is '$value'"
    done
    deb_files "$1" | grep -qx "share/doc/$2/copyright" || fail "${1##*/} has no share/doc/$2/copyright"
}

# The packages hold what the prefix with both libraries holds, split as Debian
# splits it: the shared library to run in the runtime package, the rest in -dev.
make_debs() {
    local soversion=${version%.*}
    (cd "$work/shared/build" && quietly cpack -G DEB)
    runtime_deb=$work/shared/build/libkorvel${soversion}_${version}-1_$(dpkg --print-architecture).deb
    dev_deb=$work/shared/build/libkorvel-dev_${version}-1_$(dpkg --print-architecture).deb
    check_deb "$runtime_deb" "libkorvel$soversion" 'libc6.*libstdc\+\+6|libstdc\+\+6.*libc6' libs
    check_deb "$dev_deb" libkorvel-dev "^libkorvel$soversion \(= $version-1\)$" libdevel
    diff -u <(deb_files "$runtime_deb") <(printf '%s\n' "lib/libkorvel.so.$soversion" "lib/libkorvel.so.$version" \
        "share/doc/libkorvel$soversion/copyright" | sort) || fail "the runtime package holds other files"
    diff -u <(sort <(deb_files "$runtime_deb") <(deb_files "$dev_deb") | grep -v '^share/doc/') \
        <(files_in "$work/both/prefix") || fail "the packages do not hold what an install of both libraries does"
    echo "   .deb: ${runtime_deb##*/} and ${dev_deb##*/}, fields and files as they should be"
}

# dpkg_waiting ARGS...: dpkg, waiting while another program holds its lock.
dpkg_waiting() {
    local tries=0 log=$work/dpkg.log
    until dpkg "$@" >"$log" 2>&1; do
        if ! grep -Eq 'frontend lock|database (area )?is locked|lock was locked' "$log" ||
            [ $((tries += 1)) -gt 60 ]; then
            cat "$log" >&2
            fail "dpkg $*"
        fi
        sleep 5
    done
}

# dpkg -r keeps a package with a postrm script (ldconfig, here) known to dpkg
# until it is purged too.
remove_debs() {
    if [ ${#installed_debs[@]} -gt 0 ]; then
        dpkg_waiting -r "${installed_debs[@]}"
        dpkg_waiting -P "${installed_debs[@]}"
        installed_debs=()
    fi
}

# As root: installs the packages, builds consumers against them as a user of
# the machine would (no prefix of ours), removes them. Another test run on the
# machine waits its turn, and a korvel already installed is left alone.
use_debs() {
    local packages=("libkorvel${version%.*}" libkorvel-dev) package libdir
    if [ "$(id -u)" -ne 0 ]; then
        echo "   .deb: not installed, that needs root"
        return
    fi
    local lock=/run/lock/korvel-test-consumers.lock
    [ -d /run/lock ] || lock=/tmp/korvel-test-consumers.lock
    exec 9>"$lock"
    flock -w 1800 9 || fail "another run held $lock for half an hour"
    for package in "${packages[@]}"; do
        if dpkg-query -W "$package" >/dev/null 2>&1; then
            echo "   .deb: not installed, dpkg knows $package on this machine already"
            exec 9>&-
            return
        fi
    done
    installed_debs=("${packages[@]}")
    dpkg_waiting -i "$runtime_deb" "$dev_deb"
    libdir=$(dirname "$(dpkg -L libkorvel-dev | grep '/libkorvel\.a$')")
    at_once "consumer_by_find_package shared /usr $work/deb-find_package 17" \
        "check_choice /usr static -DKORVEL_COMPONENT=static" \
        "consumer_by_pkg_config $libdir/pkgconfig korvel-static 20 $work/deb-pkg-config"
    remove_debs
    exec 9>&-
    for package in "${packages[@]}"; do
        ! dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still knows $package"
    done
    echo "   .deb: installed with dpkg -i, used, removed with dpkg -r and -P"
}

echo "== the README's code blocks and the build type"
check_readme_blocks
check_build_type_rule
configure_library static
check_build_type "$work/static/build" Release yes
configure_library shared -DCMAKE_BUILD_TYPE=Release -DKORVEL_PACKAGE_STATIC_BUILD="$work/static/build"
echo "   Release by default, a type given or a multi-config generator left alone"

echo "== korvel static and shared built; korvel in the consumer's own build"
make_archive "$work/korvel.tar.gz"
at_once "build $work/static/build" "build $work/shared/build" \
    "consumer_in_tree static $work/add_subdirectory -DKORVEL_SOURCE=$source" \
    "consumer_in_tree shared $work/FetchContent -DKORVEL_FETCH=ON -DKORVEL_ARCHIVE=$work/korvel.tar.gz"

echo "== installed alone and side by side in one prefix"
for kind in static shared; do
    install_library "$kind" "$work/$kind/prefix"
    check_installed_files "$kind" "$work/$kind/prefix"
    check_symbols "$work/$kind/prefix"
done
install_library static "$work/both/prefix"
check_side_by_side static
install_library shared "$work/both/prefix"
check_side_by_side static shared
install_library static "$work/both/prefix"
check_side_by_side static shared
version=$(sed -n 's/^#define KORVEL_VERSION_STRING "\(.*\)"$/\1/p' "$work/both/prefix/include/korvel/version.h")
echo "   korvel $version: static then shared then static again, each install leaves the other's files as they were"

echo "== consumers of the prefix that holds both"
both=$work/both/prefix
at_once check_choices \
    "consumer_by_find_package static $both $work/find_package-static" \
    "consumer_by_find_package shared $both $work/find_package-shared" \
    "consumer_by_pkg_config $both/lib/pkgconfig korvel-static 17 $work/pkg-config-static-17" \
    "consumer_by_pkg_config $both/lib/pkgconfig korvel-static 20 $work/pkg-config-static-20" \
    "consumer_by_pkg_config $both/lib/pkgconfig korvel 17 $work/pkg-config-shared-17" \
    "consumer_by_pkg_config $both/lib/pkgconfig korvel 20 $work/pkg-config-shared-20" \
    "c_consumer_by_find_package static $both $work/c-find_package-static" \
    "c_consumer_by_find_package shared $both $work/c-find_package-shared" \
    "consumer_by_pkg_config $both/lib/pkgconfig korvel-static c99 $work/c-pkg-config-static" \
    "consumer_by_pkg_config $both/lib/pkgconfig korvel c99 $work/c-pkg-config-shared" \
    "build_example static $both $work/example-static" \
    "build_example shared $both $work/example-shared"

echo "== the Debian packages"
make_debs
use_debs
echo "== consumers passed in ${SECONDS}s"
