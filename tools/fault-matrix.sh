#!/usr/bin/env bash
# The fault matrices of RELIABILITY.md, from the fault-matrix tests' own output: every kernel
# request refused in turn on every occasion of a host session (RequestFaults), and every
# platform call refused in turn (PlatformFaults). Each test prints one table row per case
# after checking it; this script adds the headers and the request names and writes the
# tables between the markers of RELIABILITY.md (or to standard output with --print).
#   tools/fault-matrix.sh [--print]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset linux >/dev/null
cmake --build --preset linux --target driver_tests >/dev/null
out=$(mktemp)
trap 'rm -f "$out" "$out.table"' EXIT
build/linux/tests/driver_tests \
  --gtest_filter='RequestFaults.EveryRequestRefusedOnEveryOccasion:PlatformFaults.EveryPlatformCallRefusedInTurn' \
  >"$out" 2>&1 || { cat "$out"; echo "fault-matrix: the fault-matrix tests failed" >&2; exit 1; }

# Request codes by name, from the request module's own checks of their values.
names=$(sed -nE 's/^static_assert\((IOCTL_NXKD_[A-Z_]+) == (0x[0-9A-F]+)\);.*/\2 \1/p' common/nxkd_requests.h)

{
  echo "Kernel requests refused, each on its own, on every occasion a host session sends them"
  echo "(\`RequestFaults.EveryRequestRefusedOnEveryOccasion\`):"
  echo
  echo "| occasion | request | its n-th in the step | what the host sees |"
  echo "|---|---|---|---|"
  grep -E '^\| [^|]+ \| 0x[0-9A-F]{6} \|' "$out" | while IFS= read -r row; do
    code=$(sed -nE 's/^\| [^|]+ \| (0x[0-9A-F]{6}) \|.*/\1/p' <<<"$row")
    name=$(awk -v c="$code" '$1 == c {print $2}' <<<"$names")
    echo "${row/$code/\`${name:-?}\` ($code)}"
  done
  echo
  echo "Platform calls refused, each on its own, on every occasion a host session makes them"
  echo "(\`PlatformFaults.EveryPlatformCallRefusedInTurn\`); every case also checks that no"
  echo "handle, thread, device handle or mapping is left and that the object releases to 0:"
  echo
  echo "| occasion | platform call | its n-th in the step | what the host sees |"
  echo "|---|---|---|---|"
  grep -E '^\| [^|]+ \| (CreateEvent|CreateThread|GlobalAlloc|GlobalLock|CreateFileA|CreateFileW) \|' "$out"
} >"$out.table"

if [[ "${1:-}" == "--print" ]]; then
  cat "$out.table"
  exit 0
fi
grep -q '<!-- fault-matrix:begin -->' RELIABILITY.md || { echo "fault-matrix: no markers in RELIABILITY.md" >&2; exit 1; }
awk -v table="$out.table" '
  /<!-- fault-matrix:begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /<!-- fault-matrix:end -->/ { skip = 0 }
  !skip { print }
' RELIABILITY.md >RELIABILITY.md.new
mv RELIABILITY.md.new RELIABILITY.md
echo "fault-matrix: RELIABILITY.md updated"
