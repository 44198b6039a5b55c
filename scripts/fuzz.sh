#!/bin/sh
# Runs the fuzz programs (fuzz/README.md says what each covers).
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#       The long run: each program (all by default) for SECONDS (default
#       600) or FUZZ_RUNS inputs (default 1000000), whichever comes first,
#       from its seed corpus and what earlier long runs kept; then the line
#       coverage of the files it covers, from clang's coverage report.
#   scripts/fuzz.sh --coverage [TARGET|all]
#       The coverage report alone, of what the long runs kept, also as a
#       Markdown table in $FUZZ_WORK/coverage/table.md.
#   scripts/fuzz.sh --ci [SECONDS]
#       The CI run: every saved finding and every seed replayed once, then
#       each program for SECONDS (default 5) from its seeds, JOBS
#       programs at a time.
#   scripts/fuzz.sh --replay [TARGET|all]
#       The saved findings and the seeds only.
#   scripts/fuzz.sh --build
#       Builds every program (the CI builds them with the other trees).
#   scripts/fuzz.sh --seeds
#       Writes the seed corpora and the machine files' dictionary again
#       (after a fixture changed).
#
#   FUZZ_BUILD      the fuzz tree (default build-fuzz)
#   FUZZ_COV_BUILD  the coverage tree of the long run (default build-fuzz-cov)
#   FUZZ_WORK       corpora and findings of the runs (default $FUZZ_BUILD/work)
#   FUZZ_NO_COVERAGE  set: the long run leaves the coverage report out
#                   (for long runs of several programs at once: the report
#                   builds the coverage tree)
#   JOBS            parallel compiles, and programs at once in the CI run
#                   (default: the number of processors)
#
# A finding is saved under $FUZZ_WORK/findings/TARGET/ with the debug
# board of its replay next to it, and the script ends with status 1. Fix
# the defect, then keep the input as fuzz/crashes/TARGET/NAME (replayed by
# every run from then on) and write a plain test of it.
set -eu
cd "$(dirname "$0")/.."
self=$(pwd)/scripts/fuzz.sh

build=${FUZZ_BUILD:-build-fuzz}
cov_build=${FUZZ_COV_BUILD:-build-fuzz-cov}
work=${FUZZ_WORK:-$build/work}
jobs=${JOBS:-$(nproc)}
runs=${FUZZ_RUNS:-1000000}

all_targets() { awk '!/^#/ && NF { print $1 }' fuzz/targets; }
max_len() { awk -v t="$1" '$1 == t { print $2 }' fuzz/targets; }
covered_files() { awk -v t="$1" '$1 == t { for (i = 3; i <= NF; i++) print $i }' fuzz/targets; }

configure() {
    # $1 the folder, then extra options.
    dir=$1
    shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S . -B "$dir" -G Ninja -DVMOD_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@" >/dev/null
    fi
}

build_targets() {
    # $1 the folder, then the programs.
    dir=$1
    shift
    names=""
    for t in "$@"; do names="$names ${t}_fuzz"; done
    # shellcheck disable=SC2086  # a word list on purpose
    cmake --build "$dir" -j"$jobs" --target $names
}

check_target() {
    if ! all_targets | grep -qx "$1"; then
        echo "fuzz.sh: no program \"$1\" (fuzz/targets lists: $(all_targets | tr '\n' ' '))" >&2
        exit 2
    fi
}

# The libFuzzer options every run takes: the dictionary, the largest input,
# a time-out above the machine's own watchdog, findings into the work
# folder.
fuzz_options() {
    t=$1
    mkdir -p "$work/findings/$t"
    opts="-timeout=60 -max_len=$(max_len "$t") -artifact_prefix=$work/findings/$t/ -print_final_stats=1"
    [ -f "fuzz/dict/$t.dict" ] && opts="$opts -dict=fuzz/dict/$t.dict"
    echo "$opts"
}

# Replays each finding of the target once more with the debug board on.
report_findings() {
    t=$1
    found=1
    for f in "$work/findings/$t"/crash-* "$work/findings/$t"/leak-* "$work/findings/$t"/timeout-* \
        "$work/findings/$t"/oom-*; do
        [ -f "$f" ] || continue
        case "$f" in *.log) continue ;; esac
        found=0
        "$build/fuzz/${t}_fuzz" "$f" >"$f.log" 2>&1 || true
        echo "fuzz.sh: $t: finding $f (its replay: $f.log)" >&2
    done
    return $found
}

# Every saved finding and every seed of the target, each run once.
replay() {
    t=$1
    set -- "fuzz/corpus/$t"
    [ -d "fuzz/crashes/$t" ] && set -- "$@" "fuzz/crashes/$t"
    # shellcheck disable=SC2046  # the options are a word list
    if ! FUZZ_QUIET=1 "$build/fuzz/${t}_fuzz" $(fuzz_options "$t") -runs=0 "$@" >"$work/$t.replay.log" 2>&1; then
        echo "fuzz.sh: $t: a saved input fails (log: $work/$t.replay.log)" >&2
        tail -40 "$work/$t.replay.log" >&2
        return 1
    fi
    echo "$t: replayed $(find "$@" -type f | wc -l) saved inputs"
}

# Fuzzes the target for $2 seconds (at most $runs inputs) from the corpus
# folder $3 (new inputs go there) and the seeds.
fuzz_for() {
    t=$1 seconds=$2 corpus=$3
    mkdir -p "$corpus"
    log="$work/$t.fuzz.log"
    status=0
    # shellcheck disable=SC2046  # the options are a word list
    FUZZ_QUIET=1 "$build/fuzz/${t}_fuzz" $(fuzz_options "$t") -max_total_time="$seconds" -runs="$runs" \
        "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
    units=$(awk '/stat::number_of_executed_units/ { print $NF }' "$log")
    cov=$(grep -E '(DONE|INITED) ' "$log" | tail -1 | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    echo "$t: ${units:-0} inputs in at most ${seconds}s, ${cov:-?} edges covered"
    if [ "$status" -ne 0 ]; then
        tail -60 "$log" >&2
        report_findings "$t" || true
        return 1
    fi
}

# The coverage report's table, which coverage() adds each file's row to.
coverage_table_start() {
    mkdir -p "$work/coverage"
    printf '| program | file | line coverage |\n|---|---|---|\n' >"$work/coverage/table.md"
}

# Line coverage of the target's files, from its corpus run through the
# coverage tree.
coverage() {
    t=$1 corpus=$2
    configure "$cov_build" -DVMOD_FUZZ_COVERAGE=ON
    build_targets "$cov_build" "$t" >/dev/null
    prof="$work/coverage/$t"
    rm -rf "$prof"
    mkdir -p "$prof"
    LLVM_PROFILE_FILE="$prof/%p.profraw" FUZZ_QUIET=1 "$cov_build/fuzz/${t}_fuzz" -runs=0 "$corpus" \
        "fuzz/corpus/$t" >"$prof/run.log" 2>&1 || true
    llvm-profdata merge -sparse "$prof"/*.profraw -o "$prof/merged.profdata"
    # shellcheck disable=SC2046  # the file list is a word list
    llvm-cov report "$cov_build/fuzz/${t}_fuzz" -instr-profile="$prof/merged.profdata" \
        $(covered_files "$t") >"$prof/report.txt"
    echo "$t: line coverage"
    for f in $(covered_files "$t"); do
        # The report drops the files' common folder (a row names a tail of
        # f), or names a lone file by its whole path (f is a tail of it).
        row=$(awk -v f="$f" '
            function tail_of(a, b) {
                return length(b) >= length(a) && substr(b, length(b) - length(a) + 1) == a &&
                    (length(b) == length(a) || substr(b, length(b) - length(a), 1) == "/")
            }
            NF >= 10 && (tail_of($1, f) || tail_of(f, $1)) { print $10, $8; exit }
        ' "$prof/report.txt")
        # A file the program never links or never enters is a gap too.
        [ -n "$row" ] || row="- -"
        # shellcheck disable=SC2086  # the two fields
        set -- $row
        printf "  %-60s %7s of %5s lines\n" "$f" "$1" "$2"
        echo "| $t | $f | $1 of $2 lines |" >>"$work/coverage/table.md"
    done
}

mode=long
case "${1:-}" in
--ci) mode=ci; shift ;;
--ci-one) mode=ci-one; shift ;;
--replay) mode=replay; shift ;;
--seeds) mode=seeds; shift ;;
--coverage) mode=coverage; shift ;;
--build) mode=build; shift ;;
-h | --help) sed -n '2,36p' "$0"; exit 0 ;;
esac

configure "$build"
mkdir -p "$work"
failed=0
case $mode in
build)
    # shellcheck disable=SC2046
    build_targets "$build" $(all_targets)
    ;;
seeds)
    cmake --build "$build" -j"$jobs" --target fuzz_seed_corpus
    "$build/fuzz/fuzz_seed_corpus" fuzz
    ;;
replay)
    target=${1:-all}
    [ "$target" = all ] && targets=$(all_targets) || { check_target "$target"; targets=$target; }
    # shellcheck disable=SC2086
    build_targets "$build" $targets
    for t in $targets; do replay "$t" || failed=1; done
    ;;
ci)
    seconds=${1:-5}
    targets=$(all_targets)
    # shellcheck disable=SC2086
    build_targets "$build" $targets
    start=$(date +%s)
    # Each program is one process: $jobs of them run at once, each into a
    # file of its own, printed in the list's order once all have ended.
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    export FUZZ_BUILD="$build" FUZZ_WORK="$work" FUZZ_RUNS="$runs"
    echo "$targets" | xargs -P "$jobs" -I{} "$self" --ci-one {} "$seconds" "$out"
    for t in $targets; do
        cat "$out/$t.out"
        [ "$(cat "$out/$t.status" 2>/dev/null)" = 0 ] || failed=1
    done
    echo "fuzz.sh: the CI run took $(($(date +%s) - start)) s"
    ;;
ci-one)
    # One program's share of the CI run: $1 the program, $2 its seconds,
    # $3 where its output and its status go.
    t=$1 seconds=$2 out=$3
    status=0
    {
        replay "$t" || status=1
        scratch="$work/ci/$t"
        rm -rf "$scratch"
        fuzz_for "$t" "$seconds" "$scratch" || status=1
        rm -rf "$scratch"
    } >"$out/$t.out" 2>&1
    echo "$status" >"$out/$t.status"
    ;;
long)
    target=${1:-all}
    seconds=${2:-600}
    [ "$target" = all ] && targets=$(all_targets) || { check_target "$target"; targets=$target; }
    # shellcheck disable=SC2086
    build_targets "$build" $targets
    [ -n "${FUZZ_NO_COVERAGE:-}" ] || coverage_table_start
    for t in $targets; do
        replay "$t" || failed=1
        fuzz_for "$t" "$seconds" "$work/corpus/$t" || failed=1
        [ -n "${FUZZ_NO_COVERAGE:-}" ] || coverage "$t" "$work/corpus/$t"
    done
    ;;
coverage)
    target=${1:-all}
    [ "$target" = all ] && targets=$(all_targets) || { check_target "$target"; targets=$target; }
    coverage_table_start
    for t in $targets; do
        mkdir -p "$work/corpus/$t"
        coverage "$t" "$work/corpus/$t"
    done
    echo "fuzz.sh: the table: $work/coverage/table.md"
    ;;
esac
exit $failed
