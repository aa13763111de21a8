#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 60) from its seed corpus in fuzz/corpus:
# builds the linux-fuzz preset (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and
# fuzzes a scratch copy of the corpus, so the repository's seeds stay as they are. A crash,
# a hang (an input running longer than 30 s), a leak or a sanitizer report fails the run;
# the input that caused it is kept in the scratch directory named at the end.
#   tools/run-fuzzers.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}

cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$(nproc)"

scratch=$(mktemp -d /tmp/nx-fuzz.XXXXXX)
status=0
for target in driver sim_config settings; do
  mkdir -p "$scratch/$target"
  cp "$root/fuzz/corpus/$target/"* "$scratch/$target/"
  log="$scratch/$target.log"
  rc=0
  (cd "$scratch" && "$root/build/linux-fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=30 \
     -print_final_stats=1 -artifact_prefix="$scratch/$target-" "$scratch/$target") >"$log" 2>&1 || rc=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  corpus=$(ls "$scratch/$target" | wc -l)
  if ((rc == 0)); then
    echo "fuzz $target: ${execs:-0} executions in ${seconds} s, corpus $corpus inputs, no crash"
  else
    echo "fuzz $target: FAILED (exit $rc) after ${execs:-?} executions; log and input in $scratch"
    tail -n 40 "$log"
    status=1
  fi
done
((status != 0)) || rm -rf "$scratch"
exit $status
