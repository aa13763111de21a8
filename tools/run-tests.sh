#!/usr/bin/env bash
# Every test: installs what is missing, then builds and runs the suites in the normal,
# the ASan+UBSan and the TSan builds, a minute of each fuzzer, and the Windows builds
# under Wine.
#   tools/run-tests.sh            all of it
#   tools/run-tests.sh --quick    the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

if ((quick)); then tools/install-deps.sh; else tools/install-deps.sh --with-wine; fi

jobs=$(nproc)
passed=0
failed=0
status=0
# Everything ctest printed, for the summary of failures at the end.
all_out=$(mktemp)
trap 'rm -f "$all_out"' EXIT

# Runs ctest with the given arguments, echoing its output and adding up its summary line
# ("100% tests passed, 0 tests failed out of 208").
count_ctest() {
  local out rc=0
  out=$(mktemp)
  ctest "$@" 2>&1 | tee "$out" || rc=$?
  cat "$out" >>"$all_out"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1 || true)
  if [[ -n "$line" ]]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  elif ((rc != 0)); then
    failed=$((failed + 1))
  fi
  rm -f "$out"
  ((rc == 0)) || status=1
}

build_preset() {
  echo "=== $1 ==="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

build_preset linux
count_ctest --preset linux -j "$jobs" --output-on-failure -LE wine
if ((!quick)); then
  for preset in linux-asan linux-tsan; do
    build_preset "$preset"
    count_ctest --preset "$preset" -j "$jobs" --output-on-failure -LE wine
  done
  # One minute of each fuzzer (clang, ASan+UBSan); each counts as one test, by its line
  # ("fuzz NAME: ... no crash" or "fuzz NAME: FAILED ..."); a run that reports none failed.
  echo "=== fuzz ==="
  fuzz_out=$(mktemp)
  fuzz_rc=0
  tools/run-fuzzers.sh 60 2>&1 | tee "$fuzz_out" || fuzz_rc=$?
  fuzz_ok=$(grep -cE '^fuzz [a-z_]+: .*, no crash$' "$fuzz_out" || true)
  fuzz_bad=$(grep -cE '^fuzz [a-z_]+: FAILED' "$fuzz_out" || true)
  passed=$((passed + fuzz_ok))
  failed=$((failed + fuzz_bad))
  if ((fuzz_rc != 0)); then
    ((fuzz_bad > 0)) || failed=$((failed + 1))
    status=1
  fi
  cat "$fuzz_out" >>"$all_out"
  rm -f "$fuzz_out"
  echo "=== wine ==="
  count_ctest --preset linux -L wine -V
fi

# The failing tests and their failed checks once more, last, where a shortened log keeps them.
if ((status != 0)); then
  echo "=== failures ==="
  grep -E '^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|Not Run|SEGFAULT|Subprocess aborted)\)' "$all_out" || true
  grep -E '^([0-9]+: )?(FAIL|FAILED)[: ]|^([0-9]+: )? +[a-z_/]+\.(cpp|h):[0-9]+: |\[  FAILED  \]|^fuzz [a-z_]+: FAILED' "$all_out" | head -n 60 || true
fi
echo "total: $passed passed, $failed failed"
exit $status
