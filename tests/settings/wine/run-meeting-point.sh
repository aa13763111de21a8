#!/usr/bin/env bash
# Where the settings program and the ASIO driver meet, under Wine, in two processes on one
# simulated device (the sim builds share their device store): asiohost.exe streams through
# the registered Nxqe2650.dll while Nxsp2650.exe shows the buffer size and frequency of the
# host's ASIO status; the level applied in the dialog reaches the host's driver at its next
# createBuffers (the host starts over with a new driver object, as after a reset request).
# nx_dialog_control.exe acts on the dialog from a third process; nxsim.exe reads the device.
#
# Environment (all optional): NX_WINE_BUILD_ROOT (default <repo>/build), NX_WINE_NO_BUILD=1,
# NX_WINE_KEEP=1. Prints one PASS/FAIL line per check; exits non-zero when a check failed.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# The dialog needs a display: a virtual one of its own when none is given.
if [ -z "${DISPLAY:-}" ] && [ -z "${NX_MEETING_UNDER_XVFB:-}" ]; then
    command -v xvfb-run >/dev/null 2>&1 || { echo "FAIL: xvfb-run missing (run tests/wine/install-deps.sh)"; exit 1; }
    NX_MEETING_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
BUILD_ROOT=${NX_WINE_BUILD_ROOT:-$REPO/build}
DIR=$BUILD_ROOT/win64-sim
STARTED=$(date +%s)
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
note() { echo "---- $* ($(($(date +%s) - STARTED)) s)"; }
finish() {
    note "done"
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}
check() {  # what, command...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

find_tool() {  # name, fallback paths...
    local name=$1 candidate
    shift
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return; fi
    for candidate in "$@"; do [ -x "$candidate" ] && { echo "$candidate"; return; }; done
}
WINE=$(find_tool wine64 /usr/lib/wine/wine64 /opt/wine-stable/bin/wine64)
WINESERVER=$(find_tool wineserver /usr/lib/wine/wineserver /usr/lib/wine/wineserver64)
if [ -z "$WINE" ] || [ -z "$WINESERVER" ] || ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    fail "tools missing: wine64, wineserver or mingw-w64 (run tests/wine/install-deps.sh)"
    finish
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nx-meeting-point.XXXXXX")
cleanup() {
    [ -d "$WORK/prefix" ] && WINEPREFIX=$WORK/prefix "$WINESERVER" -k >/dev/null 2>&1
    if [ "${NX_WINE_KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

if [ "${NX_WINE_NO_BUILD:-0}" != 1 ]; then
    note "building win64-sim in $DIR"
    if ! { cmake -S "$REPO" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-mingw-x86_64.cmake" -DNX_DEVICE_IO=sim -DNX_BUILD_TESTS=ON &&
           cmake --build "$DIR" -j 2 --target Nxqe2650 asiohost nxsim Nxsp2650 nx_dialog_control; } >"$WORK/build.log" 2>&1; then
        fail "build win64-sim (last lines of $WORK/build.log:)"
        tail -n 25 "$WORK/build.log" | sed 's/^/    /'
        finish
    fi
fi
HOST=$DIR/tools/asiohost/asiohost.exe
NXSIM=$DIR/tools/nxsim/nxsim.exe
PROGRAM=$DIR/settings/Nxsp2650.exe
CONTROL=$DIR/tests/settings/wine/nx_dialog_control.exe
for file in "$DIR/asio/Nxqe2650.dll" "$HOST" "$NXSIM" "$PROGRAM" "$CONTROL"; do
    [ -f "$file" ] || { fail "$file was not built"; finish; }
done

export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
note "creating Wine prefix"
if ! { "$WINE" wineboot -i && "$WINESERVER" -w; } >"$WORK/wineboot.log" 2>&1; then
    fail "wineboot failed:"
    sed 's/^/    /' "$WORK/wineboot.log"
    finish
fi
to_windows_path() { echo "Z:${1//\//\\}"; }

cat >"$WORK/brixen.sim" <<'CONFIG'
# One BRIXEN at 96 kHz for the host, the settings program and nxsim. Without loopback:
# what is checked is what the programs see of each other, not the samples.
[device 1]
sample_rate = 96000
rates = 44100 48000 96000
buffer_size = 256 2048 256 32
latency_level = 5
loopback = 0
clock = realtime
CONFIG
export NXKD_SIM
NXKD_SIM=$(to_windows_path "$WORK/brixen.sim")

nxsim() { timeout 60 "$WINE" "$NXSIM" "$@" 2>&1 | tr -d '\r'; }
control() { timeout 60 "$WINE" "$CONTROL" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
LAST=""
wait_nxsim() {  # seconds, pattern, nxsim arguments...
    local deadline=$(($(date +%s) + $1)) pattern=$2
    shift 2
    while :; do
        LAST=$(nxsim "$@")
        grep -qE -- "$pattern" <<<"$LAST" && return 0
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}

cp "$DIR/asio/Nxqe2650.dll" "$WINEPREFIX/drive_c/windows/system32/"
check "regsvr32 Nxqe2650.dll" timeout 120 "$WINE" regsvr32 /s 'C:\windows\system32\Nxqe2650.dll'

note "host streaming"
stop=$WORK/stop reopen=$WORK/reopen hostlog=$WORK/host.log
requests=$WORK/host-requests.log
NXKD_SIM_LOG=$(to_windows_path "$requests") timeout 180 "$WINE" "$HOST" --seconds 150 --until "$(to_windows_path "$stop")" \
    --reopen-on "$(to_windows_path "$reopen")" --allow-dropouts 100 >"$hostlog" 2>&1 &
host_pid=$!
check "the host streams and stored its ASIO status at 96000 Hz" \
    wait_nxsim 60 "ASIO status 1 device\(s\) at 96000 Hz" status 1
# From here the device itself reports another frequency: only the host's status says 96000 Hz.
check "the device reports running at 48000 Hz" nxsim running-rate 1 48000

note "settings program beside the host"
"$WINE" "$PROGRAM" >"$WORK/program.log" 2>&1 &
program_pid=$!
out=$(control wait-text 1046 "  512 samples ( 96000 Hz)")
check "the dialog shows the buffer size of the host's frequency (level 5 at 96000 Hz)" test $? -eq 0
echo "    $out"
out=$(control apply-level 9)
status=$?
echo "$out" | sed 's/^/    /'
check "the dialog applies level 9 and shows 4096 samples at the host's frequency" \
    bash -c '[ "$0" = 0 ] && grep -q "level 9:  4096 samples ( 96000 Hz)" <<<"$1" && grep -q applied <<<"$1"' "$status" "$out"
check "the device holds level 9" wait_nxsim 10 "latency level 9," show 1
out=$(control close)
status=$?
echo "$out" | sed 's/^/    /'
check "Close reminds that the host uses the device, and the dialog ends" \
    bash -c '[ "$0" = 0 ] && grep -q "reminder: Device currently used by another application" <<<"$1"' "$status" "$out"
wait "$program_pid"
nxsim running-rate 1 96000 >/dev/null

note "the host starts over: a new driver object, its createBuffers"
# The driver reads the settings record when an object is made and at createBuffers, and
# starts the stream after: the second session has begun once both show twice.
count() { tr -d '\r' <"$requests" 2>/dev/null | grep -c " $1 " ; }
settings_reads=$(count 0x2221E8)
starts=$(count 0x22211C)
touch "$reopen"
second_session() {
    local deadline=$(($(date +%s) + 60))
    until [ "$(count 0x2221E8)" -ge $((settings_reads + 2)) ] && [ "$(count 0x22211C)" -gt "$starts" ]; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}
check "the host's second session read the settings again and streams" second_session
touch "$stop"
wait "$host_pid"
host_status=$?
tr -d '\r' <"$hostlog" | grep -E "^Stream|latencies while streaming|Result" | sed 's/^/    /'
first=$(tr -d '\r' <"$hostlog" | grep -E "latencies while streaming" | sed -n 1p | sed -E 's/.*output ([0-9]+) frames.*/\1/')
second=$(tr -d '\r' <"$hostlog" | grep -E "latencies while streaming" | sed -n 2p | sed -E 's/.*output ([0-9]+) frames.*/\1/')
check "the first session ended by the reopen request" grep -q "Stream 1: .*ended by reopen request" <(tr -d '\r' <"$hostlog")
check "the output latency after the next createBuffers follows level 9 ($first -> $second frames)" \
    bash -c '[ -n "$0" ] && [ -n "$1" ] && [ "$1" -gt "$0" ]' "$first" "$second"
check "the host ended cleanly (exit $host_status)" test "$host_status" -le 1
timeout 120 "$WINE" regsvr32 /s /u 'C:\windows\system32\Nxqe2650.dll' >/dev/null 2>&1
finish
