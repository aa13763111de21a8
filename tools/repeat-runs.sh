#!/usr/bin/env bash
# Runs the entries that meet the machine's timing again and again, to find the failures
# that come only by chance before a submission meets them (not part of tools/run-tests.sh):
#
#   tools/repeat-runs.sh [--wine N] [--busy K] [--wine-tests REGEX]
#                        [--realtime M] [--presets "linux linux-asan linux-tsan"]
#                        [--log-dir DIR]
#
#   --wine N            the Wine stage (ctest --preset linux -L wine -V) N times (default 0)
#   --busy K            K of those runs, spread evenly among them (every other one for
#                       N = 2K), with the other core kept busy by a busy loop at normal
#                       priority (default 0)
#   --wine-tests REGEX  only the Wine entries whose name matches (ctest -R), for example
#                       '^package_test$'
#   --realtime M        the host tool's streaming entries (ctest -R '^asiohost_') in each of
#                       the presets M times (default 0)
#   --presets LIST      the presets of the real-time runs (default "linux linux-asan linux-tsan")
#   --log-dir DIR       where each run's output is kept (default build/repeat-runs/<time>)
#
# Builds what the runs need first (the presets' host tool; for the Wine stage the linux
# preset's request-log comparer: the Wine entries build their Windows flavours themselves).
# Each run's start is logged with the machine's load (uptime). Prints a table: entry, runs,
# failures; exits non-zero when any run of any entry failed.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

wine_runs=0
busy_runs=0
wine_tests=""
realtime_runs=0
presets="linux linux-asan linux-tsan"
log_dir=""
usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while (($#)); do
    case $1 in
        --wine) wine_runs=$2; shift 2 ;;
        --busy) busy_runs=$2; shift 2 ;;
        --wine-tests) wine_tests=$2; shift 2 ;;
        --realtime) realtime_runs=$2; shift 2 ;;
        --presets) presets=$2; shift 2 ;;
        --log-dir) log_dir=$2; shift 2 ;;
        -h|--help) usage ;;
        *) echo "repeat-runs: unknown option $1" >&2; usage ;;
    esac
done
for number in "$wine_runs" "$busy_runs" "$realtime_runs"; do
    [[ $number =~ ^[0-9]+$ ]] || { echo "repeat-runs: not a count: $number" >&2; exit 2; }
done
((busy_runs <= wine_runs)) || { echo "repeat-runs: --busy $busy_runs exceeds --wine $wine_runs" >&2; exit 2; }
((wine_runs + realtime_runs > 0)) || usage

log_dir=${log_dir:-$REPO/build/repeat-runs/$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$log_dir"
LOADS=$log_dir/loads.txt
: >"$LOADS"

if ((wine_runs)); then tools/install-deps.sh --with-wine; else tools/install-deps.sh; fi

# entry -> runs, failures (entry: "preset/name")
declare -A RUNS FAILS
ORDER=()
record() {  # entry, passed (1|0)
    [[ -n ${RUNS[$1]+x} ]] || { ORDER+=("$1"); RUNS[$1]=0; FAILS[$1]=0; }
    RUNS[$1]=$((RUNS[$1] + 1))
    (($2)) || FAILS[$1]=$((FAILS[$1] + 1))
}
# Every entry's verdict from ctest's progress lines ("1/5 Test #355: package_test ...   Passed").
tally() {  # preset, ctest output file
    local line name verdict
    while IFS= read -r line; do
        name=$(sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' <<<"$line")
        verdict=1
        grep -qE ' Passed +[0-9.]+ sec' <<<"$line" || verdict=0
        record "$1/$name" "$verdict"
    done < <(grep -E '^([0-9]+: )?[ 0-9]+/[0-9]+ Test +#[0-9]+: ' "$2")
    # A run that reports no entry at all (a crash of ctest, a build that failed) counts too.
    grep -qE 'Test +#[0-9]+: ' "$2" || record "$1/(no entry ran)" 0
}

BUSY_PID=""
stop_busy() { [[ -z $BUSY_PID ]] || { kill "$BUSY_PID" 2>/dev/null || true; wait "$BUSY_PID" 2>/dev/null || true; BUSY_PID=""; }; }
trap stop_busy EXIT
start_busy() {
    # A plain busy loop at normal priority: it competes for a core as another user's job does.
    bash -c 'while :; do :; done' &
    BUSY_PID=$!
}

build() {  # preset, targets...
    local preset=$1
    shift
    echo "=== building $preset: $* ==="
    cmake --preset "$preset" >"$log_dir/configure-$preset.log" 2>&1
    cmake --build --preset "$preset" -j 2 --target "$@" >"$log_dir/build-$preset.log" 2>&1 ||
        { echo "repeat-runs: the $preset build failed: $log_dir/build-$preset.log" >&2; exit 1; }
}

if ((wine_runs)); then
    build linux asiohost nx_compare_request_logs
    filter=()
    [[ -z $wine_tests ]] || filter=(-R "$wine_tests")
    for run in $(seq 1 "$wine_runs"); do
        # Spread: run r is busy when the count of busy runs due by r steps up at r.
        busy=$(((run * busy_runs) / wine_runs - ((run - 1) * busy_runs) / wine_runs))
        ((busy)) && start_busy
        out=$log_dir/wine-$run.log
        echo "wine run $run/$wine_runs busy=$busy start $(date -u +%T) load:$(uptime | sed 's/.*load average://')" | tee -a "$LOADS"
        ctest --preset linux -L wine -V "${filter[@]}" >"$out" 2>&1 || true
        stop_busy
        tally linux "$out"
        echo "wine run $run/$wine_runs end $(date -u +%T): $(grep -E 'tests passed, [0-9]+ tests? failed' "$out" | tail -n 1)" | tee -a "$LOADS"
        grep -E '^([0-9]+: )?FAIL: ' "$out" | sed 's/^/    /' | tee -a "$LOADS" || true
    done
fi

if ((realtime_runs)); then
    for preset in $presets; do build "$preset" asiohost; done
    for run in $(seq 1 "$realtime_runs"); do
        for preset in $presets; do
            out=$log_dir/realtime-$preset-$run.log
            echo "real-time run $run/$realtime_runs $preset start $(date -u +%T) load:$(uptime | sed 's/.*load average://')" >>"$LOADS"
            ctest --preset "$preset" -R '^asiohost_' --output-on-failure >"$out" 2>&1 || true
            tally "$preset" "$out"
        done
        echo "real-time run $run/$realtime_runs done $(date -u +%T)"
    done
fi

echo
echo "logs and loads: $log_dir"
printf '%-46s %5s %9s\n' entry runs failures
status=0
for entry in "${ORDER[@]}"; do
    printf '%-46s %5d %9d\n' "$entry" "${RUNS[$entry]}" "${FAILS[$entry]}"
    ((FAILS[$entry] == 0)) || status=1
done >"$log_dir/table.txt"
cat "$log_dir/table.txt"
exit $status
