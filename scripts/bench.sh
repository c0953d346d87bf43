#!/bin/bash
# Builds the benchmarks in release mode (build-bench) and runs them all,
# printing one table of figures (bench/run_bench.py). Needs root: the daemon
# under load runs in mount and network namespaces of its own. The exit
# status is 1 when a figure could not be measured.
#
#   scripts/bench.sh                   all cores
#   taskset -c 0,1 scripts/bench.sh    as on a two-core router
set -e
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
    echo "scripts/bench.sh needs root (network and mount namespaces)" >&2
    exit 1
fi
scripts/setup.sh
start=$(date +%s)
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVD_BENCH=ON -DKOLVD_TESTS=OFF >/dev/null
ninja -C build-bench kolvd bench_reports bench_tables bench_interp bench_compiler kolvload >/dev/null
echo "build: $(($(date +%s) - start)) s" >&2
status=0
unshare --net --fork -- bash -c 'ip link set lo up && exec python3 bench/run_bench.py "$1"' \
    bench "$PWD/build-bench" || status=$?
echo "whole run: $(($(date +%s) - start)) s" >&2
exit $status
