#!/usr/bin/env bash
# Regenerates the measured tables and plots in docs/bench/ from one release
# build: every method on the viewers' workload on 1 to 8 threads, every
# scenario on one thread (every method to 10^5 boxes, the scenes of rest and
# change in events, the methods within reach at 10^6), the queries, and, when
# Box2D v3 is there, the scenes recorded in it replayed through every method.
# Takes about two hours; run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/bench/korvel_bench
out=docs/bench

peers=()
box2d3=../shared/peers/box2d-3.1.1.tar.gz
[ -f "$box2d3" ] && peers+=("-DKORVEL_BOX2D3_SOURCE=$box2d3")
cmake --preset release "${peers[@]}" >/dev/null
cmake --build --preset release -j4 --target korvel_bench

echo "== the viewers' workload, 1 to 8 threads"
"$bench" --scenario viewers --sizes 1000,10000,100000,1000000 --threads 1,2,4,8 \
    --table "$out/table.txt" --csv "$out/results.csv" --json "$out/results.json" \
    --plot "$out/plot.svg" --plot-per-box "$out/per-box.svg"

scenes=viewers,metres,large-units,clustered,mixed-sizes,static-heavy,sparse,teleport,churn
rest_and_change=pile-rest,pile-jitter,pile-wake,come-to-rest,static-bulk,mass-remove

echo "== every scenario, one thread, every method"
mkdir -p "$out/scenarios"
"$bench" --scenario "$scenes" --sizes 10000,100000 --threads 1 --steps 10 --warmup 3 \
    --table "$out/scenarios/table.txt" --csv "$out/scenarios/results.csv" --json "$out/scenarios/results.json" \
    --plot "$out/scenarios/plot.svg" --plot-per-box "$out/scenarios/per-box.svg"

# Their events fall in the measured steps; 20 of them, so that the spike
# (p99 / median) is the slowest step over the median.
echo "== the scenes of rest and change, one thread, every method, events"
mkdir -p "$out/rest-and-change"
"$bench" --scenario "$rest_and_change" --sizes 10000,100000 --threads 1 --steps 20 --warmup 5 --output events \
    --table "$out/rest-and-change/table.txt" --csv "$out/rest-and-change/results.csv" \
    --json "$out/rest-and-change/results.json" --plot "$out/rest-and-change/plot.svg"

# At 10^6 the trees and the hashes take seconds a step: only the methods
# within reach of the fastest run there, and Box2D v3's tree.
echo "== every scenario at 10^6, one thread"
"$bench" --scenario all --sizes 1000000 --threads 1 --steps 10 --warmup 3 \
    --methods korvel-bands,korvel-bands-tuned,box-pruning,box2d3-tree,move-only \
    --table "$out/scenarios/table-1e6.txt" --csv "$out/scenarios/results-1e6.csv" \
    --json "$out/scenarios/results-1e6.json"

# Building Box2D 2.4's and Bullet's structures for 10^6 boxes takes minutes:
# at 10^6 the methods within reach answer 2,000 queries of each kind.
echo "== queries"
"$bench" --queries --sizes 10000,100000 --threads 1,4 \
    --table "$out/queries.txt" --csv "$out/queries.csv" --json "$out/queries.json"
"$bench" --queries --sizes 1000000 --threads 1,4 --query-count 2000 \
    --methods korvel-bands,box2d3-tree,chipmunk-hash,chipmunk-bbtree \
    --table "$out/queries-1e6.txt" --csv "$out/queries-1e6.csv" --json "$out/queries-1e6.json"

# The recorded scenes: korvel_record writes them as text into the build
# folder (about 1.7 GB, not committed); each is converted once to the binary
# form, its Box2D profile kept beside it under the name the replay looks for,
# and all of them replayed in events, every step checked. At 600 steps a
# trace, a time budget of 0.1 s a step holds a slow method to about a minute;
# brute and core are left out (their n^2 steps would take minutes a trace).
if [ -f "$box2d3" ]; then
    echo "== the recorded scenes, one thread, every method, events"
    traces=build/release/traces
    KORVEL_BOX2D3_SOURCE="$box2d3" scripts/record-traces.sh "$traces"
    replay=()
    for csv in "$traces"/*.csv; do
        case "$csv" in *.profile.csv) continue ;; esac
        binary="${csv%.csv}.kvtrace"
        "$bench" --convert-trace "$csv" "$binary"
        cp "$csv.profile.csv" "$binary.profile.csv"
        replay+=("$binary")
    done
    mkdir -p "$out/traces"
    methods=korvel-bands,korvel-bands-tuned,sort-sweep,box-pruning,box2d3-tree,box2d-tree,bullet-sap,bullet-dbvt
    methods+=,chipmunk-bbtree,chipmunk-hash,chipmunk-sweep1d,move-only
    "$bench" --trace "$(IFS=,; echo "${replay[*]}")" --methods "$methods" --threads 1 --output events --time-budget 0.1 \
        --table "$out/traces/table.txt" --csv "$out/traces/results.csv" --json "$out/traces/results.json"
else
    echo "== the recorded scenes: skipped, korvel_record needs Box2D v3 ($box2d3)"
fi
