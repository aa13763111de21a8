#!/usr/bin/env bash
# The soak, run by hand (not part of tools/run-tests.sh): the soak tool in the normal and in
# the ThreadSanitizer build, SECONDS each (default 600), output in build/soak-<preset>.log.
#   tools/run-soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
status=0
for preset in linux linux-tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target soak
  log="build/soak-$preset.log"
  echo "=== soak $preset, $seconds s: $log ==="
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "build/$preset/tools/soak/soak" --seconds "$seconds" \
    2>&1 | tee "$log" || status=1
done
exit $status
