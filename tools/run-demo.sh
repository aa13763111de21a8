#!/usr/bin/env bash
# The main job in one command: builds the BRIXEN ASIO driver and the host tool, then lets
# the tool load the driver as an ASIO host does and stream through the simulated device
# (tools/asiohost/brixen-default.sim: 48000 Hz, 2 in / 2 out, loopback), checking every
# sample; then runs it once more with no device connected.
#   tools/run-demo.sh [asiohost options]    e.g. --buffer 32 --seconds 10, --rate 96000, --json
#   tools/run-demo.sh --windows [--show]     the driver package installed under Wine, used by
#                                            a 64-bit and a 32-bit host, with screenshots
#                                            (tools/run-windows-demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--windows" ]]; then
  shift
  exec tools/run-windows-demo.sh "$@"
fi

[[ -x tools/install-deps.sh ]] && tools/install-deps.sh

if [[ -f CMakePresets.json ]]; then
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target asiohost
  build=build/linux
else
  cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build/linux --target asiohost
  build=build/linux
fi
host="$build/tools/asiohost/asiohost"

# The same dropout budget as the streaming tests (see the README): a virtual machine wakes
# real-time threads late now and then. Dropouts are still reported, and any wrong sample
# outside one fails. Pass --allow-dropouts 0 to fail on the first dropout.
budget=()
[[ " $* " == *" --allow-dropouts "* ]] || budget=(--allow-dropouts "${NX_HOST_DROPOUT_BUDGET:-10}")

echo
echo "=== BRIXEN on the simulated device (NXKD_SIM=tools/asiohost/brixen-default.sim) ==="
status=0
NXKD_SIM=tools/asiohost/brixen-default.sim "$host" --seconds 3 "${budget[@]}" "$@" || status=$?

echo
echo "=== no device connected (NXKD_SIM names an empty configuration) ==="
empty="$build/no-device.sim"
: >"$empty"
NXKD_SIM="$empty" "$host" --no-stream || status=$?
exit $status
