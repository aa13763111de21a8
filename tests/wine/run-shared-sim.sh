#!/usr/bin/env bash
# One simulated device for every process, under Wine: asiohost.exe streams through the
# registered sim-backed driver in one process while nxsim.exe, another program of the same
# NXKD_SIM file, reads the ASIO status the host stored, changes the frequency as the settings
# program does (the host receives the reset request and goes on at the new frequency), and
# unplugs the device (the driver releases it, its status and client mark are gone, and it
# asks the host for a reset: the host says the device is gone and ends; with
# --wait-for-device it streams again once nxsim plugs the device back in).
#
# With 32-bit programs: the same with the 32-bit host beside the 64-bit nxsim.exe (one store
# for both builds). Skipped with the reason where this machine cannot run them.
#
# Environment (all optional): NX_WINE_BUILD_ROOT (default <repo>/build), NX_WINE_NO_BUILD=1,
# NX_WINE_REQUIRE_32=1, NX_WINE_KEEP=1, as for run-wine-suite.sh.
# Prints one PASS/FAIL/SKIP line per check; exits non-zero when a check failed.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_ROOT=${NX_WINE_BUILD_ROOT:-$REPO/build}
STARTED=$(date +%s)
passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
skip() { skipped=$((skipped + 1)); echo "SKIP: $*"; }
note() { echo "---- $* ($(($(date +%s) - STARTED)) s)"; }
finish() {
    note "done"
    echo "$passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ]
    exit $?
}

find_tool() {  # name, fallback paths...
    local name=$1 candidate
    shift
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return; fi
    for candidate in "$@"; do [ -x "$candidate" ] && { echo "$candidate"; return; }; done
}
WINE=$(find_tool wine64 /usr/lib/wine/wine64 /opt/wine-stable/bin/wine64)
WINESERVER=$(find_tool wineserver /usr/lib/wine/wineserver /usr/lib/wine/wineserver64)
WINE32_LOADER=$(find_tool wine /usr/lib/wine/wine)
if [ -z "$WINE" ] || [ -z "$WINESERVER" ] || ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    fail "tools missing: wine64, wineserver or mingw-w64 (run tests/wine/install-deps.sh)"
    finish
fi
RUN32=1
WHY32=""
if [ -z "$WINE32_LOADER" ]; then
    RUN32=0 WHY32="Wine's 32-bit half is not installed (wine32:i386)"
elif ! "$WINE32_LOADER" --version >/dev/null 2>&1; then
    RUN32=0 WHY32="this machine cannot execute 32-bit x86 programs"
fi

WORK=$(mktemp -d /tmp/nx-shared-sim.XXXXXX)
cleanup() {
    [ -d "$WORK/prefix" ] && WINEPREFIX=$WORK/prefix "$WINESERVER" -k >/dev/null 2>&1
    if [ "${NX_WINE_KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# ---- builds ----------------------------------------------------------------------------

build() {  # flavour, toolchain, driver target
    local dir=$BUILD_ROOT/$1 log=$WORK/build-$1.log
    if [ "${NX_WINE_NO_BUILD:-0}" != 1 ]; then
        note "building $1 in $dir"
        if ! { cmake -S "$REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                   -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/$2" -DNX_DEVICE_IO=sim -DNX_BUILD_TESTS=ON &&
               cmake --build "$dir" -j 2 --target "$3" asiohost nxsim; } >"$log" 2>&1; then
            fail "build $1 (last lines of $log:)"
            tail -n 25 "$log" | sed 's/^/    /'
            return 1
        fi
    fi
    for file in "asio/$3.dll" tools/asiohost/asiohost.exe tools/nxsim/nxsim.exe; do
        [ -f "$dir/$file" ] || { fail "$1: $dir holds no $file"; return 1; }
    done
    pass "build $1"
}
build win64-sim toolchain-mingw-x86_64.cmake Nxqe2650 || finish
BUILT32=0
if [ "$RUN32" = 1 ]; then
    build win32-sim toolchain-mingw-i686.cmake Nxqf2650 && BUILT32=1
fi

# ---- Wine prefix -----------------------------------------------------------------------

export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
note "creating Wine prefix"
if "$WINE" wineboot -i >"$WORK/wineboot.log" 2>&1 && "$WINESERVER" -w; then
    pass "Wine prefix created"
else
    fail "wineboot failed:"
    sed 's/^/    /' "$WORK/wineboot.log"
    finish
fi
to_windows_path() { echo "Z:${1//\//\\}"; }

cat >"$WORK/brixen.sim" <<'EOF'
# One BRIXEN at 48 kHz that every program of this test shares. Without loopback: what is
# checked here is what the programs see of each other, not the samples (the Windows suite
# verifies those), which a loaded machine's late wake-ups around a frequency change spoil.
[device 1]
sample_rate = 48000
rates = 44100 48000 96000
buffer_size = 256 2048 256 32
loopback = 0
clock = realtime
EOF
export NXKD_SIM
NXKD_SIM=$(to_windows_path "$WORK/brixen.sim")
NXSIM=$BUILD_ROOT/win64-sim/tools/nxsim/nxsim.exe

nxsim() { timeout 60 "$WINE" "$NXSIM" "$@" 2>&1 | tr -d '\r'; }

# Polls nxsim until its output of "$@" matches the pattern (bounded), and keeps the last output.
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

wait_line() {  # seconds, file, pattern
    local deadline=$(($(date +%s) + $1))
    until tr -d '\r' <"$2" 2>/dev/null | grep -qE -- "$3"; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}

check() {  # what, command...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# ---- sessions --------------------------------------------------------------------------

session() {  # bits, system folder (Unix), system folder (Windows), library, build directory
    local bits=$1 unixdir=$2 windir=$3 lib=$4 dir=$5 label="$1-bit host" host_pid
    local hostlog=$WORK/host$bits.log stop=$WORK/stop$bits
    cp "$dir/asio/$lib" "$unixdir/"
    if ! timeout 120 "$WINE" regsvr32 /s "$windir\\$lib" >"$WORK/regsvr$bits.log" 2>&1; then
        fail "$label: regsvr32 $lib"
        return
    fi
    rm -f "$stop"

    note "$label: frequency changed by another program"
    timeout 120 "$WINE" "$dir/tools/asiohost/asiohost.exe" --seconds 90 --until "$(to_windows_path "$stop")" \
        --allow-dropouts 100 >"$hostlog" 2>&1 &
    host_pid=$!
    check "$label: nxsim reads the ASIO status the streaming host stored" \
        wait_nxsim 60 "ASIO status 1 device\(s\) at 48000 Hz, stored by process" status 1
    echo "    $LAST"
    check "$label: nxsim sees the host as the active ASIO client and streaming" \
        wait_nxsim 20 "streaming in process" show 1
    check "$label: frequency set from nxsim (IOCTL_NXKD_SET_SAMPLE_RATE)" nxsim rate 1 96000
    check "$label: the new driver object streams at the new frequency and stored it" \
        wait_nxsim 30 "ASIO status 1 device\(s\) at 96000 Hz" status 1
    touch "$stop"
    wait "$host_pid"
    local status=$?
    check "$label: the host received the reset request and started over" \
        wait_line 1 "$hostlog" "Stream 1: .* 48000 Hz, .* ended by reset request"
    if [ "$status" = 0 ] && wait_line 1 "$hostlog" "Stream 2: .* 96000 Hz" && wait_line 1 "$hostlog" "Result: PASS"; then
        pass "$label: both streams ran, the second at 96000 Hz"
    else
        fail "$label: host exit $status:"
        tr -d '\r' <"$hostlog" | grep -E "Stream|FAILED|Result" | sed 's/^/    /'
    fi

    note "$label: device unplugged by another program"
    rm -f "$stop"
    # The host now ends soon after the removal; nxsim hold keeps the store (and the device
    # removed) for the checks after it, until its standard input closes.
    local holdfifo=$WORK/hold$bits holder
    rm -f "$holdfifo" && mkfifo "$holdfifo"
    timeout 600 "$WINE" "$NXSIM" hold <"$holdfifo" >/dev/null 2>&1 &
    holder=$!
    exec 7>"$holdfifo"
    timeout 120 "$WINE" "$dir/tools/asiohost/asiohost.exe" --seconds 90 --until "$(to_windows_path "$stop")" \
        --allow-dropouts 100 >"$hostlog" 2>&1 &
    host_pid=$!
    check "$label: streaming" wait_nxsim 60 "streaming in process" show 1
    check "$label: nxsim unplug" nxsim unplug 1
    check "$label: the driver released and closed the device (no client, no status left)" \
        wait_nxsim 30 "ASIO clients: none" show 1
    grep -q "ASIO status: none" <<<"$LAST" && grep -q "removed" <<<"$LAST" && grep -q "not streaming" <<<"$LAST" ||
        { fail "$label: after the unplug:"; sed 's/^/    /' <<<"$LAST"; }
    # The driver asks for a reset; the host's new driver object finds no device, and the
    # host says so and ends by itself (the stop file is the bound, never needed).
    local ended=0
    wait_line 60 "$hostlog" "Result: " && ended=1
    touch "$stop"
    wait "$host_pid"
    status=$?
    if [ "$ended" = 1 ] && [ "$status" = 0 ] && wait_line 1 "$hostlog" "Stream 1: .*ended by reset request" &&
        wait_line 1 "$hostlog" "stop ASE_OK, disposeBuffers ASE_OK, last Release 0" &&
        wait_line 1 "$hostlog" "The device is gone: it was disconnected while streaming" &&
        wait_line 1 "$hostlog" "Streaming ended with the device\." && wait_line 1 "$hostlog" "Result: PASS"; then
        pass "$label: reset request on the removal; the host said the device is gone and ended cleanly"
    else
        fail "$label: host exit $status after the removal (ended by itself: $ended):"
        tr -d '\r' <"$hostlog" | tail -n 20 | sed 's/^/    /'
    fi

    note "$label: device unplugged and plugged in again, host waiting for it"
    rm -f "$stop"
    check "$label: nxsim plug" nxsim plug 1
    exec 7>&-
    wait "$holder"
    timeout 120 "$WINE" "$dir/tools/asiohost/asiohost.exe" --seconds 90 --until "$(to_windows_path "$stop")" \
        --allow-dropouts 100 --wait-for-device >"$hostlog" 2>&1 &
    host_pid=$!
    check "$label: streaming" wait_nxsim 60 "streaming in process" show 1
    check "$label: nxsim unplug" nxsim unplug 1
    check "$label: the host waits for the device" wait_line 60 "$hostlog" "Waiting for the device to come back"
    check "$label: nxsim plug" nxsim plug 1
    check "$label: the host streams again on a new driver object" wait_line 60 "$hostlog" "The device is back: streaming again"
    check "$label: nxsim sees the host streaming again" wait_nxsim 60 "streaming in process" show 1
    touch "$stop"
    wait "$host_pid"
    status=$?
    if [ "$status" = 0 ] && wait_line 1 "$hostlog" "Stream 1: .*ended by reset request" &&
        wait_line 1 "$hostlog" "Stream 2: .*ended by until file" && wait_line 1 "$hostlog" "Result: PASS"; then
        pass "$label: streamed again after the device came back (exit 0)"
    else
        fail "$label: host exit $status after the device came back:"
        tr -d '\r' <"$hostlog" | tail -n 20 | sed 's/^/    /'
    fi
    timeout 120 "$WINE" regsvr32 /s /u "$windir\\$lib" >/dev/null 2>&1
}

# Between the sessions no program runs: the next one loads the file again (48 kHz, plugged in).
session 64 "$WINEPREFIX/drive_c/windows/system32" 'C:\windows\system32' Nxqe2650.dll "$BUILD_ROOT/win64-sim"
if [ "$BUILT32" = 1 ]; then
    session 32 "$WINEPREFIX/drive_c/windows/syswow64" 'C:\windows\syswow64' Nxqf2650.dll "$BUILD_ROOT/win32-sim"
elif [ "$RUN32" = 0 ]; then
    if [ "${NX_WINE_REQUIRE_32:-0}" = 1 ]; then fail "32-bit host beside 64-bit nxsim: $WHY32"; else skip "32-bit host beside 64-bit nxsim: $WHY32"; fi
fi
finish
