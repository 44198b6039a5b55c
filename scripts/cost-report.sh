#!/bin/sh
# What a ./test.sh run cost: wall and CPU seconds of the build and of the
# tests, the five slowest compiles (the last build of each object, from both
# trees' .ninja_log) and the five slowest tests (from CTest's JUnit results).
#   cost-report.sh BUILD_DIR BUILD_START BUILD_END BUILD_CPU TEST_END TEST_CPU
set -eu
build=$1 build_start=$2 build_end=$3 build_cpu=$4 test_end=$5 test_cpu=$6

echo
echo "== cost of this run"
awk -v b0="$build_start" -v b1="$build_end" -v bc="$build_cpu" -v t1="$test_end" -v tc="$test_cpu" 'BEGIN {
    printf "build %6.1f s   (cpu %6.1f s)\n", b1 - b0, bc
    printf "tests %6.1f s   (cpu %6.1f s)\n", t1 - b1, tc
}'

echo "slowest compiles:"
for log in "$build/.ninja_log" "$build/i386/.ninja_log"; do
    [ -f "$log" ] || continue
    prefix=${log#"$build"/}
    prefix=${prefix%.ninja_log}
    # A rebuilt object appears again further down: its last line counts.
    awk -v p="$prefix" '!/^#/ && $4 ~ /\.o$/ { ms[$4] = $2 - $1 } END { for (o in ms) printf "%8.1f  %s%s\n", ms[o] / 1000, p, o }' "$log"
done | sort -rn | head -n 5

echo "slowest tests:"
# CTest writes the results relative to the build folder.
results="$build/ctest-results.xml"
if [ -f "$results" ]; then
    sed -n 's/.*<testcase name="\([^"]*\)".* time="\([0-9.]*\)".*/\2 \1/p' "$results" |
        sort -rn | head -n 5 | awk '{ printf "%8.2f  %s\n", $1, $2 }'
else
    echo "       -  (no tests ran)"
fi
