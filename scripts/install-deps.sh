#!/usr/bin/env bash
# Installs the Debian 12 packages that korvel's build, viewers and tests need,
# only those that are missing. Safe to run again and again.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkgconf
    libgtest-dev libbenchmark-dev
    qt6-base-dev libopencv-core-dev libopencv-imgproc-dev libopencv-highgui-dev
    libx11-dev xvfb xauth xdotool imagemagick
    clang libclang-rt-14-dev
    libcli11-dev libbox2d-dev libbullet-dev libchipmunk-dev
    nlohmann-json3-dev
    dpkg-dev file
    python3-dev python3-numpy python3-pybind11 pybind11-dev
    python3-setuptools python3-wheel python3-pip python3-venv
    python3-pytest python3-pygame python3-rtree python3-shapely
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "korvel needs these Debian packages, which are not installed:" >&2
    echo "  ${missing[*]}" >&2
    echo "Run this script as root, or: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
