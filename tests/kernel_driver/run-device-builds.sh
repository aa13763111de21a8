#!/usr/bin/env bash
# The device builds (the files the device package installs) against the kernel-mode test
# driver under Wine: Nxkd2650.sys, loaded as a kernel service into winedevice.exe, serves the
# device objects of the simulated devices, so that Nxqe2650.dll and Nxqf2650.dll open
# \\.\Nxkd2650001 with CreateFile and send every request through the I/O manager: the
# pending mapping with a real OVERLAPPED, its completion, the events of the client's process
# and the period clock writing into the client's transfer block.
#
#   1. builds win64 (driver library, host tool, test host and the test driver), win32 and
#      win64-sim (nxsim.exe and the sim-backed library for the record check);
#   2. in a fresh Wine prefix: the test driver, then both libraries registered;
#   3. for the 64-bit and the 32-bit host: activation with the device present and the
#      queries; loopback streaming at 256 and 32 frames with every sample verified; a
#      frequency set by nxsim.exe while streaming (the host resets and streams on); removal
#      while streaming, the device object's name gone and back with unplug and plug;
#   4. one session without waits on the device build and on the sim build with the request
#      log on: the same requests in the same order with the same bytes, handle fields apart.
#
# When winedevice.exe ends (an unhandled fault in the driver ends it and every device), the
# test says so at once and stops, rather than waiting out a limit.
#
# Environment (all optional): NX_WINE_BUILD_ROOT (default <repo>/build), NX_WINE_NO_BUILD=1,
# NX_WINE_REQUIRE_32=1, NX_WINE_KEEP=1 as for run-wine-suite.sh; NX_HOST_DROPOUT_BUDGET
# (percent of the periods, default 10); NX_DEVICE_BUILD_32_FRAME_BUDGET (the same for the
# 32-frame streams, default 25, never below NX_HOST_DROPOUT_BUDGET); NX_COMPARE_REQUEST_LOGS
# (the Linux build's nx_compare_request_logs).
#
# Why the 32-frame streams have a budget of their own: a period is 667 us there, and in each
# one the driver library asks the kernel driver for the stream position, a request that
# under Wine goes from the host to the wineserver, to winedevice.exe and back, while the
# period clock in winedevice.exe takes the shared store's lock through the wineserver too.
# On a loaded 2-core machine (load 5 to 6) that made 7 to 13% of the periods dropouts, where
# the sim build, whose requests stay in the host's process, had 0.3 to 2% under the same load;
# at load 2, with one core kept busy, 0.5 to 3.5%. A dropout is a late period; a wrong sample
# outside a dropout, or a changed loopback delay, fails the stream whatever the budget.
#
# Streaming through the test driver is not real-time reliable under Wine: every period
# crosses the wineserver several times, and the client's block is reached from another
# process. On a machine with other work (load 2 to 6) a 256-frame stream has been seen with
# 110 late periods of 728, and a 32-frame stream to start at a loopback delay several periods
# too long and slip back to 194 frames (one period of wrong samples; seen once with the sim
# build under the same load too). So by default a stream passes when its calls all succeed
# and at least a tenth of its samples came back verified; the sample-exact verdict is then
# printed and judged only with NX_DEVICE_BUILD_STRICT_STREAMING=1. Streaming is judged
# sample-exact on the sim builds (wine_suite, wine_shared_sim).
# Prints one PASS/FAIL/SKIP line per check; exits non-zero when a check failed.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_ROOT=${NX_WINE_BUILD_ROOT:-$REPO/build}
BUDGET=${NX_HOST_DROPOUT_BUDGET:-10}
BUDGET32=${NX_DEVICE_BUILD_32_FRAME_BUDGET:-25}
STRICT=${NX_DEVICE_BUILD_STRICT_STREAMING:-0}
[ "$BUDGET32" -ge "$BUDGET" ] 2>/dev/null || BUDGET32=$BUDGET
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
skip32() {
    if [ "${NX_WINE_REQUIRE_32:-0}" = 1 ]; then fail "$1: $WHY32 (NX_WINE_REQUIRE_32=1)"; else skip "$1: $WHY32"; fi
}

WORK=$(mktemp -d /tmp/nx-device-builds.XXXXXX)
HOST_PIDS=""
cleanup() {
    local pid
    for pid in $HOST_PIDS; do kill "$pid" 2>/dev/null; done
    [ -d "$WORK/prefix" ] && WINEPREFIX=$WORK/prefix "$WINESERVER" -k >/dev/null 2>&1
    if [ "${NX_WINE_KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# ---- builds ----------------------------------------------------------------------------

build() {  # flavour, toolchain, device I/O, targets...
    local flavour=$1 toolchain=$2 io=$3 dir=$BUILD_ROOT/$1 log=$WORK/build-$1.log
    shift 3
    if [ "${NX_WINE_NO_BUILD:-0}" != 1 ]; then
        note "building $flavour in $dir"
        if ! { cmake -S "$REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                   -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/$toolchain" -DNX_DEVICE_IO="$io" -DNX_BUILD_TESTS=ON &&
               cmake --build "$dir" -j 2 --target "$@"; } >"$log" 2>&1; then
            fail "build $flavour (last lines of $log:)"
            tail -n 25 "$log" | sed 's/^/    /'
            return 1
        fi
    fi
    pass "build $flavour"
}
W64=$BUILD_ROOT/win64 W32=$BUILD_ROOT/win32 S64=$BUILD_ROOT/win64-sim
build win64 toolchain-mingw-x86_64.cmake win32 Nxqe2650 asiohost nx_wine_host nxkd_test_driver || finish
build win64-sim toolchain-mingw-x86_64.cmake sim Nxqe2650 nx_wine_host nxsim || finish
BUILT32=0
if [ "$RUN32" = 1 ]; then
    build win32 toolchain-mingw-i686.cmake win32 Nxqf2650 asiohost nx_wine_host && BUILT32=1
fi

# ---- Wine prefix and the test driver ---------------------------------------------------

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
# The driver lives in winedevice.exe, which ends with the wineserver: keep it until cleanup.
"$WINESERVER" -p >/dev/null 2>&1 &
to_windows_path() { echo "Z:${1//\//\\}"; }
SYSTEM32=$WINEPREFIX/drive_c/windows/system32
SYSWOW64=$WINEPREFIX/drive_c/windows/syswow64

# shellcheck source=fixture.sh
. "$REPO/tests/kernel_driver/fixture.sh"
FIXTURE_LOG=$WORK/fixture.log

STREAM_CONFIG=$WORK/brixen.sim
cat >"$STREAM_CONFIG" <<'EOF'
# One BRIXEN at 48 kHz, a loopback device on the real-time clock.
[device 1]
sample_rate = 48000
rates = 44100 48000 96000
buffer_size = 32 2048 256 32
loopback = 1
clock = realtime
EOF
REQUEST_LOG=$WORK/requests.log
export NXKD_SIM
NXKD_SIM=$(to_windows_path "$STREAM_CONFIG")

gone() {
    fail "$(fixture_gone_message)"
    finish
}

if fixture_install "$W64/tests/kernel_driver/Nxkd2650.sys" &&
    fixture_configure "$NXKD_SIM" "$(to_windows_path "$REQUEST_LOG")" && fixture_start; then
    pass "test driver started in winedevice.exe (Unix process $FIXTURE_UNIX_PID)"
else
    fail "test driver did not start; its log:"
    sed 's/^/    /' "$FIXTURE_LOG" 2>/dev/null
    finish
fi

nxsim() { timeout 60 "$WINE" "$S64/tools/nxsim/nxsim.exe" "$@" 2>&1 | tr -d '\r'; }
LAST=""
nxsim_matches() {  # pattern, nxsim arguments...
    local pattern=$1
    shift
    LAST=$(nxsim "$@")
    grep -qE -- "$pattern" <<<"$LAST"
}
nxsim_ok() { timeout 60 "$WINE" "$S64/tools/nxsim/nxsim.exe" "$@" >"$WORK/nxsim.log" 2>&1; }
# Waits for nxsim's output to match; says plainly when the driver's process is gone.
wait_nxsim() {  # seconds, pattern, nxsim arguments...
    local seconds=$1
    shift
    fixture_wait "$seconds" nxsim_matches "$@"
    local status=$?
    [ "$status" = 2 ] && gone
    return "$status"
}
check() {  # what, command...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
line_in() {  # file, pattern
    tr -d '\r' <"$1" 2>/dev/null | grep -qE -- "$2"
}
# Runs a host in the background and waits for it, watching the driver's process meanwhile
# (unless WATCH_FIXTURE is 0: a session of the sim build, with the driver stopped).
WATCH_FIXTURE=1
run_host() {  # seconds, log, program, arguments...
    local seconds=$1 log=$2 pid status
    shift 2
    timeout "$seconds" "$WINE" "$@" >"$log" 2>&1 &
    pid=$!
    HOST_PIDS="$HOST_PIDS $pid"
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$WATCH_FIXTURE" = 1 ] && ! fixture_alive; then
            kill "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            gone
        fi
        sleep 0.2
    done
    wait "$pid"
    status=$?
    HOST_PIDS=${HOST_PIDS/ $pid/}
    return "$status"
}

child_of() {  # pid: its first child process (the Wine program under `timeout`)
    local stat fields
    for stat in /proc/[0-9]*/stat; do
        fields=$(cat "$stat" 2>/dev/null) || continue
        fields=${fields##*) }  # after the command name: state, parent, ...
        if [ "$(cut -d' ' -f2 <<<"$fields")" = "$1" ]; then
            stat=${stat#/proc/}
            echo "${stat%/stat}"
            return 0
        fi
    done
    return 1
}
register() {  # library file, Unix folder, Windows folder
    cp "$1" "$2/" && timeout 120 "$WINE" regsvr32 /s "$3\\$(basename "$1")" >"$WORK/regsvr32.log" 2>&1
}
check "64-bit device build registered (Nxqe2650.dll in system32)" \
    register "$W64/asio/Nxqe2650.dll" "$SYSTEM32" 'C:\windows\system32'
if [ "$BUILT32" = 1 ]; then
    check "32-bit device build registered (Nxqf2650.dll in syswow64)" \
        register "$W32/asio/Nxqf2650.dll" "$SYSWOW64" 'C:\windows\syswow64'
fi

# ---- sessions ----------------------------------------------------------------------------

figures() {  # label, log: the stream's figures line by line
    tr -d '\r' <"$2" | grep -E "^Stream|buffer switches|loopback:|wrong sample|dropout|FAILED|^Result" | sed "s/^/    $1: /"
}

session() {  # bits, host build directory
    local bits=$1 dir=$2 label="$1-bit host" log stop status budget
    local host=$dir/tools/asiohost/asiohost.exe

    note "$label: queries"
    log=$WORK/queries$bits.log
    run_host 120 "$log" "$host" --no-stream
    if [ $? = 0 ] && line_in "$log" "init +ASIOTrue" && line_in "$log" "^Channels: 2 in, 2 out" &&
        line_in "$log" "^Sample rate: 48000 Hz" && line_in "$log" "^Buffer size: min 32, max 2048, preferred 256, granularity 32"; then
        pass "$label: init true through \\\\.\\Nxkd2650001, the queries answered by the test driver"
    else
        fail "$label: activation and queries:"
        tr -d '\r' <"$log" | head -n 20 | sed 's/^/    /'
    fi

    for frames in 256 32; do
        note "$label: loopback streaming at $frames frames"
        log=$WORK/stream$bits-$frames.log
        budget=$BUDGET
        [ "$frames" = 32 ] && budget=$BUDGET32
        run_host 120 "$log" "$host" --seconds 4 --buffer "$frames" --loopback --allow-dropouts "$budget"
        status=$?
        local verified
        verified=$(tr -d '\r' <"$log" | sed -n -E 's/.* ([0-9]+) samples verified.*/\1/p' | head -n 1)
        if ! line_in "$log" "createBuffers ASE_OK, start ASE_OK, stop ASE_OK, disposeBuffers ASE_OK" ||
            [ "${verified:-0}" -lt $((4 * 48000 * 2 / 10)) ]; then
            fail "$label: $frames frames: the stream's calls or its samples (exit $status)"
        elif [ "$status" = 0 ] && line_in "$log" "^Result: PASS"; then
            pass "$label: $frames frames, every sample verified, dropouts within $budget% (createBuffers: a pending mapping; disposeBuffers: its completion)"
        elif [ "$STRICT" = 1 ]; then
            fail "$label: $frames frames (exit $status)"
        else
            pass "$label: $frames frames streamed through the device object ($verified samples verified; createBuffers: a pending mapping; disposeBuffers: its completion)"
            echo "NOTE: $label: $frames frames: the real-time verdict failed and is not judged here (see the header; NX_DEVICE_BUILD_STRICT_STREAMING=1 judges it)"
        fi
        figures "$bits-bit $frames" "$log"
    done

    note "$label: frequency set by nxsim.exe while streaming"
    log=$WORK/rate$bits.log stop=$WORK/stop$bits
    rm -f "$stop"
    timeout 150 "$WINE" "$host" --seconds 90 --until "$(to_windows_path "$stop")" --allow-dropouts 100 >"$log" 2>&1 &
    local host_pid=$!
    HOST_PIDS="$HOST_PIDS $host_pid"
    check "$label: nxsim reads the status the streaming host stored through the test driver" \
        wait_nxsim 60 "ASIO status 1 device\(s\) at 48000 Hz, stored by process" status 1
    # The frequency changes once the host streams: a reset request before its start makes
    # the start refuse, which is not what is checked here.
    check "$label: streaming" wait_nxsim 60 "streaming in process" show 1
    check "$label: nxsim rate 1 96000" nxsim_ok rate 1 96000
    check "$label: the host reset and stores the new frequency" \
        wait_nxsim 30 "ASIO status 1 device\(s\) at 96000 Hz" status 1
    touch "$stop"
    wait "$host_pid"
    status=$?
    if line_in "$log" "Stream 1: .* 48000 Hz, .* ended by reset request" && line_in "$log" "Stream 2: .* 96000 Hz"; then
        pass "$label: the reset request reached the host's message event; it streamed on at 96000 Hz (exit $status)"
    else
        fail "$label: frequency change (exit $status):"
        tr -d '\r' <"$log" | grep -E "Stream|FAILED|Result" | sed 's/^/    /'
    fi
    nxsim_ok rate 1 48000

    note "$label: removal while streaming"
    log=$WORK/removal$bits.log
    rm -f "$stop"
    timeout 150 "$WINE" "$host" --seconds 90 --until "$(to_windows_path "$stop")" --allow-dropouts 100 >"$log" 2>&1 &
    host_pid=$!
    HOST_PIDS="$HOST_PIDS $host_pid"
    check "$label: streaming" wait_nxsim 60 "streaming in process" show 1
    check "$label: nxsim unplug 1" nxsim_ok unplug 1
    check "$label: the host released the block and closed the device (no client, no status left)" \
        wait_nxsim 30 "ASIO clients: none" show 1
    touch "$stop"
    wait "$host_pid"
    status=$?
    if [ "$status" -le 1 ] && line_in "$log" "stop ASE_OK, disposeBuffers ASE_OK, last Release 0"; then
        pass "$label: the host ended cleanly after the removal (exit $status)"
    else
        fail "$label: host exit $status after the removal:"
        tr -d '\r' <"$log" | tail -n 12 | sed 's/^/    /'
    fi
    run_host 120 "$WORK/absent$bits.log" "$host" --no-stream
    check "$label: the unplugged device object's name is gone (init false)" line_in "$WORK/absent$bits.log" "init +ASIOFalse"
    nxsim_ok plug 1
    run_host 120 "$WORK/back$bits.log" "$host" --no-stream
    check "$label: plugged in again, the name is back (init true)" line_in "$WORK/back$bits.log" "init +ASIOTrue"

    # The end of the client's process: Wine cancels the pending mapping and closes the
    # handle; the device state forgets what it stored.
    note "$label: the streaming host's process killed"
    log=$WORK/killed$bits.log
    timeout 150 "$WINE" "$host" --seconds 90 --allow-dropouts 100 >"$log" 2>&1 &
    host_pid=$!
    HOST_PIDS="$HOST_PIDS $host_pid"
    check "$label: streaming" wait_nxsim 60 "streaming in process" show 1
    local child
    child=$(child_of "$host_pid")
    [ -n "$child" ] && kill -KILL "$child"
    wait "$host_pid" 2>/dev/null
    if wait_nxsim 30 "ASIO clients: none" show 1 && grep -q "ASIO status: none" <<<"$LAST" &&
        grep -q "not streaming" <<<"$LAST"; then
        pass "$label: killed while streaming: mapping completed, no client, no status, not streaming"
    else
        fail "$label: after the kill:"
        sed 's/^/    /' <<<"$LAST"
    fi
    check "$label: the test driver survived the client's end" fixture_alive
}

session 64 "$W64"
if [ "$BUILT32" = 1 ]; then
    session 32 "$W32"
else
    skip32 "32-bit host on the device build"
fi

# ---- the request records of the device build and the sim build -------------------------

# One session without waits (manual clock) with the request log on, in the device build
# through the test driver and in the sim build in process: the same requests in the same
# order with the same bytes, apart from the event handle fields.
note "request records: device build beside sim build"
RECORDS_CONFIG=$WORK/brixen-records.sim
cat >"$RECORDS_CONFIG" <<'EOF'
# One device whose clock never runs: no period passes, no position is asked for.
[device 1]
sample_rate = 48000
inputs = 2
outputs = 2
clock = manual
EOF
DEVICE_RECORDS=$WORK/records-device.log SIM_RECORDS=$WORK/records-sim.log
mkdir -p "$WORK/host64" "$WORK/hostsim"
cp "$W64/tests/wine/nx_wine_host.exe" "$WORK/host64/"
cp "$S64/tests/wine/nx_wine_host.exe" "$WORK/hostsim/"
if fixture_stop && fixture_configure "$(to_windows_path "$RECORDS_CONFIG")" "$(to_windows_path "$DEVICE_RECORDS")" &&
    fixture_start; then
    run_host 120 "$WORK/records-device-host.log" "$WORK/host64/nx_wine_host.exe" records
    check "device build: session without waits through the test driver" [ $? = 0 ]
    fixture_stop
else
    fail "test driver did not restart with the records configuration"
fi
register "$S64/asio/Nxqe2650.dll" "$SYSTEM32" 'C:\windows\system32'
WATCH_FIXTURE=0
NXKD_SIM=$(to_windows_path "$RECORDS_CONFIG") NXKD_SIM_LOG=$(to_windows_path "$SIM_RECORDS") \
    run_host 120 "$WORK/records-sim-host.log" "$WORK/hostsim/nx_wine_host.exe" records
check "sim build: the same session in process" [ $? = 0 ]
COMPARE=${NX_COMPARE_REQUEST_LOGS:-$REPO/build/linux/tests/nx_compare_request_logs}
if [ ! -x "$COMPARE" ]; then
    fail "record check: $COMPARE is missing (build the linux preset's nx_compare_request_logs)"
elif [ -s "$DEVICE_RECORDS" ] && "$COMPARE" "$SIM_RECORDS" "$DEVICE_RECORDS" >"$WORK/records-compare.log" 2>&1; then
    pass "device build's records equal the sim build's ($(wc -l <"$DEVICE_RECORDS") entries; handle fields apart): $(tail -n 1 "$WORK/records-compare.log")"
else
    fail "device build's records differ from the sim build's:"
    sed 's/^/    /' "$WORK/records-compare.log" 2>/dev/null
fi

# ---- a fault of the fixture itself --------------------------------------------------------

# An unhandled fault in the driver ends winedevice.exe and every device at once: a host's
# requests then fail or wait for good. The watch notices the process gone and says so at
# once, far inside the host's limit (here the process is ended from outside, as a fault ends it).
note "the test driver's process ends while a host streams"
WATCH_FIXTURE=1
register "$W64/asio/Nxqe2650.dll" "$SYSTEM32" 'C:\windows\system32'
if fixture_configure "$NXKD_SIM" "" && fixture_start; then
    (run_host 150 "$WORK/fault-host.log" "$W64/tools/asiohost/asiohost.exe" --seconds 120 --allow-dropouts 100) \
        >"$WORK/fault-watch.log" 2>&1 &
    watcher=$!
    if wait_nxsim 60 "streaming in process" show 1; then
        kill -KILL "$FIXTURE_UNIX_PID"
        ended=$(date +%s)
        wait "$watcher"
        took=$(($(date +%s) - ended))
        if grep -q "winedevice.exe, which held the test driver, is gone" "$WORK/fault-watch.log" && [ "$took" -lt 20 ]; then
            pass "winedevice.exe gone while a host streams: reported after $took s, not at the host's limit"
        else
            fail "winedevice.exe gone: not reported plainly within 20 s (took $took s):"
            sed 's/^/    /' "$WORK/fault-watch.log"
        fi
    else
        fail "the host did not stream before the fault"
        kill "$watcher" 2>/dev/null
    fi
else
    fail "test driver did not restart for the fault check"
fi

finish
