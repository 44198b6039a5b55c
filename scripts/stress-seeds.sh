#!/bin/sh
# Runs the stress-mode suite with many seeds: seeds FIRST to FIRST+N-1
# (default 1 to 100), each as one process with the filter CTest uses, in
# parallel. Prints the failing seeds with the failed tests and ends with a
# count; the exit status is 1 when any seed failed.
#   scripts/stress-seeds.sh [N [FIRST]]
#   BUILD_DIR   the configured native build (default build)
#   JOBS        seeds run at once (default: the number of processors)
set -eu
cd "$(dirname "$0")/.."
count=${1:-100}
first=${2:-1}
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

cmake --build "$build" --target stress_tests >/dev/null
filter=$(cat "$build/tests/stress_filter.txt")
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

last=$((first + count - 1))
seq "$first" "$last" | xargs -P "$jobs" -I{} sh -c \
    'SIM_STRESS_SEED={} "$0/tests/stress_tests" --gtest_brief=1 --gtest_filter="$1" >"$2/{}.log" 2>&1; echo $? >"$2/{}.rc"' \
    "$build" "$filter" "$logs"

passed=0 failed=0
for seed in $(seq "$first" "$last"); do
    if [ "$(cat "$logs/$seed.rc")" = 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "seed $seed:"
        grep -E '^\[  FAILED  \] [A-Za-z]' "$logs/$seed.log" | sed 's/ ([0-9]* ms)$//' | sort -u | sed 's/^/  /'
        grep -q '^\[  FAILED  \] [A-Za-z]' "$logs/$seed.log" || tail -5 "$logs/$seed.log" | sed 's/^/  /'
    fi
done
echo "stress seeds $first to $last: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
