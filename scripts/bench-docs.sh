#!/usr/bin/env bash
# Regenerates the measured tables and plots in docs/bench/ from one release
# build: every method on the viewers' workload on 1 to 8 threads, every
# scenario on one thread, and the queries. Takes about half an hour; run it on
# an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/bench/korvel_bench
out=docs/bench

peers=()
box2d3=../shared/peers/box2d-3.1.1.tar.gz
[ -f "$box2d3" ] && peers+=("-DKORVEL_BOX2D3_SOURCE=$box2d3")
cmake --preset release "${peers[@]}" >/dev/null
cmake --build --preset release --target korvel_bench

echo "== the viewers' workload, 1 to 8 threads"
"$bench" --scenario viewers --sizes 1000,10000,100000,1000000 --threads 1,2,4,8 \
    --table "$out/table.txt" --csv "$out/results.csv" --json "$out/results.json" \
    --plot "$out/plot.svg" --plot-per-box "$out/per-box.svg"

echo "== every scenario, one thread"
mkdir -p "$out/scenarios"
"$bench" --scenario all --sizes 10000,100000,1000000 --threads 1 --steps 10 --warmup 3 \
    --table "$out/scenarios/table.txt" --csv "$out/scenarios/results.csv" --json "$out/scenarios/results.json" \
    --plot "$out/scenarios/plot.svg" --plot-per-box "$out/scenarios/per-box.svg"

echo "== queries"
"$bench" --queries --threads 1,4 --table "$out/queries.txt" --csv "$out/queries.csv" --json "$out/queries.json"
