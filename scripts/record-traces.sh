#!/usr/bin/env bash
# Records every korvel_record scene at full size from the release build:
# for each scene that `korvel_record --list` names it runs
#   build/release/record/korvel_record SCENE --steps 600 --out OUT/SCENE.csv
# which writes OUT/SCENE.csv and OUT/SCENE.csv.profile.csv. OUT is the first
# argument, build/release/traces by default (traces are not committed: about
# 1.7 GB in all at 600 steps). KORVEL_RECORD_STEPS and KORVEL_RECORD_SCALE
# change the steps and the scale; Box2D v3 comes from KORVEL_BOX2D3_SOURCE,
# ../shared/peers/box2d-3.1.1.tar.gz by default.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/release/traces}
steps=${KORVEL_RECORD_STEPS:-600}
scale=${KORVEL_RECORD_SCALE:-1}
box2d3=${KORVEL_BOX2D3_SOURCE:-../shared/peers/box2d-3.1.1.tar.gz}
if [ ! -e "$box2d3" ]; then
    echo "record-traces.sh: korvel_record needs Box2D v3: no $box2d3 (set KORVEL_BOX2D3_SOURCE)" >&2
    exit 1
fi

scripts/install-deps.sh
cmake --preset release "-DKORVEL_BOX2D3_SOURCE=$box2d3" >/dev/null
cmake --build --preset release -j4 --target korvel_record
record=build/release/record/korvel_record

mkdir -p "$out"
"$record" --list | while read -r scene summary; do
    echo "== $scene: $summary"
    "$record" "$scene" --steps "$steps" --scale "$scale" --out "$out/$scene.csv"
done
