#!/bin/sh
# Builds everything (the native tree with sanitizers, the i386 tree and the
# fuzz tree under clang), runs every test, replays every saved fuzz input
# and fuzzes each outside input briefly, and ends with what the run cost.
# The exit status is CTest's or the fuzz run's (or the build's, when the
# build fails).
#   BUILD_DIR          the build folder (default build)
#   VMOD_TEST_SHARDS   processes per test program (default 4; 0: one per
#                      test case)
#   JOBS               parallel compiles and parallel tests (default: the
#                      number of processors)
#   FUZZ_BUILD         the fuzz tree (default: the build folder's name with
#                      "-fuzz")
#   VMOD_FUZZ_SECONDS  each fuzz program's budget (default 5; 0: replay the
#                      saved inputs only)
set -eu
cd "$(dirname "$0")"

./scripts/install-deps.sh
build=${BUILD_DIR:-build}

# `times` must run in this shell to see its children, so it writes to a file.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
# Sets `now` (seconds since the epoch) and `cpu` (user + system seconds of
# the finished children).
mark() {
    now=$(date +%s.%N)
    times >"$times_file"
    cpu=$(awk 'NR == 2 { s = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] } print s }' "$times_file")
}

mark
build_start=$now build_cpu=$cpu
status=0
rm -f "$build/ctest-results.xml"
# Each test program runs as this many processes that share its cases out
# (0: a process per case, which `ctest -R` can select one by one).
shards=${VMOD_TEST_SHARDS:-4}
jobs=${JOBS:-$(nproc)}
export FUZZ_BUILD="${FUZZ_BUILD:-$build-fuzz}"
cmake -S . -B "$build" -G Ninja -DVMOD_WITH_I386=ON -DVMOD_SANITIZE=ON -DVMOD_TEST_SHARDS="$shards" &&
    cmake --build "$build" -j"$jobs" && JOBS="$jobs" ./scripts/fuzz.sh --build || status=$?
mark
build_end=$now build_cpu=$(echo "$cpu $build_cpu" | awk '{ print $1 - $2 }') test_cpu=$cpu

if [ "$status" -eq 0 ]; then
    ctest --test-dir "$build" --output-on-failure -j"$jobs" --output-junit ctest-results.xml || status=$?
    fuzz_seconds=${VMOD_FUZZ_SECONDS:-5}
    if [ "$fuzz_seconds" -gt 0 ]; then
        JOBS="$jobs" ./scripts/fuzz.sh --ci "$fuzz_seconds" || status=$?
    else
        JOBS="$jobs" ./scripts/fuzz.sh --replay || status=$?
    fi
fi
mark
test_end=$now test_cpu=$(echo "$cpu $test_cpu" | awk '{ print $1 - $2 }')

./scripts/cost-report.sh "$build" "$build_start" "$build_end" "$build_cpu" "$test_end" "$test_cpu"
exit "$status"
