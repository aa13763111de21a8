#!/usr/bin/env bash
# controlPanel with the settings program missing, under Wine and Xvfb: the 64-bit driver
# shows a message box with the command line it could not run; a 32-bit host's driver starts
# the launcher Nxlh2650.dat from the 32-bit system folder, which then cannot start
# Nxsp2650.exe and shows the same box (no owner, the system's default caption, one OK button)
# with the command line it could not run. Each box is found by its text from another
# process (nx_message_box), compared, and answered with OK; the hosts then end with
# controlPanel's ASE_OK. The 64-bit launcher is checked the same way.
#
# Environment (all optional): NX_WINE_BUILD_ROOT (default <repo>/build), NX_WINE_NO_BUILD=1,
# NX_WINE_REQUIRE_32=1, NX_WINE_KEEP=1, as for run-wine-suite.sh.
# Prints one PASS/FAIL/SKIP line per check; exits non-zero when a check failed.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The boxes need a display: the whole run takes place on a virtual one.
if [ -z "${NX_BOX_DISPLAY:-}" ]; then
    command -v xvfb-run >/dev/null 2>&1 || { echo "FAIL: xvfb-run missing (run tests/wine/install-deps.sh)"; exit 1; }
    NX_BOX_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$REPO/tests/wine/run-control-panel-box.sh" "$@"
fi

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
RUN32=1 WHY32=""
if [ -z "$WINE32_LOADER" ]; then
    RUN32=0 WHY32="Wine's 32-bit half is not installed (wine32:i386)"
elif ! "$WINE32_LOADER" --version >/dev/null 2>&1; then
    RUN32=0 WHY32="this machine cannot execute 32-bit x86 programs"
fi
skip32() { if [ "${NX_WINE_REQUIRE_32:-0}" = 1 ]; then fail "$1: $WHY32"; else skip "$1: $WHY32"; fi; }

WORK=$(mktemp -d /tmp/nx-control-panel-box.XXXXXX)
cleanup() {
    [ -d "$WORK/prefix" ] && WINEPREFIX=$WORK/prefix "$WINESERVER" -k >/dev/null 2>&1
    if [ "${NX_WINE_KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# ---- builds: the real-device flavours (no device under Wine), as the Windows suite's ----

build() {  # flavour, toolchain, targets...
    local dir=$BUILD_ROOT/$1 toolchain=$2 log=$WORK/build-$1.log
    shift 2
    if [ "${NX_WINE_NO_BUILD:-0}" != 1 ]; then
        note "building $dir"
        if ! { cmake -S "$REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                   -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/$toolchain" -DNX_DEVICE_IO=win32 -DNX_BUILD_TESTS=ON &&
               cmake --build "$dir" -j 2 --target "$@"; } >"$log" 2>&1; then
            fail "build $(basename "$dir") (last lines of $log:)"
            tail -n 25 "$log" | sed 's/^/    /'
            return 1
        fi
    fi
    pass "build $(basename "$dir")"
}
W64=$BUILD_ROOT/win64 W32=$BUILD_ROOT/win32
build win64 toolchain-mingw-x86_64.cmake Nxqe2650 nx_launcher nx_wine_host nx_message_box || finish
BUILT32=0
if [ "$RUN32" = 1 ]; then
    build win32 toolchain-mingw-i686.cmake Nxqf2650 nx_launcher nx_wine_host && BUILT32=1
fi

# ---- Wine prefix: the libraries and the launcher, no settings program ---------------------

export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
note "creating Wine prefix"
if "$WINE" wineboot -i >"$WORK/wineboot.log" 2>&1 && "$WINESERVER" -w; then
    pass "Wine prefix created"
else
    fail "wineboot failed:"
    sed 's/^/    /' "$WORK/wineboot.log"
    finish
fi
SYSTEM32=$WINEPREFIX/drive_c/windows/system32
SYSWOW64=$WINEPREFIX/drive_c/windows/syswow64
PROBE=$W64/tests/wine/nx_message_box.exe
# The hosts run from folders of their own: the build folder beside them may hold the Windows
# suite's stand-in Nxsp2650.exe, which the program search would find in the host's folder.
mkdir -p "$WORK/host64" "$WORK/host32"
cp "$W64/tests/wine/nx_wine_host.exe" "$WORK/host64/"
[ "$BUILT32" = 1 ] && cp "$W32/tests/wine/nx_wine_host.exe" "$WORK/host32/"

run_logged() {  # log, program and arguments (bounded)
    local log=$1
    shift
    timeout 120 "$WINE" "$@" >"$log" 2>&1
}

# Answers the box showing `text` and records what it looked like in $WORK/box-<name>.log.
answer_box() {  # name, text
    if run_logged "$WORK/box-$1.log" "$PROBE" answer "$2" 60; then
        tr -d '\r' <"$WORK/box-$1.log" | sed 's/^/    /'
        return 0
    fi
    tr -d '\r' <"$WORK/box-$1.log" | sed 's/^/    /'
    return 1
}
box_line() { tr -d '\r' <"$WORK/box-$1.log" | sed -n "s/^$2=//p"; }

expect_box() {  # name, label: no owner, one button
    if [ "$(box_line "$1" owner)" = none ] && [ "$(box_line "$1" buttons | tr ',' '\n' | wc -l)" = 1 ] &&
        [ "$(box_line "$1" closed)" = 1 ]; then
        pass "$2: no owner, one button, closed by OK"
    else
        fail "$2: owner '$(box_line "$1" owner)', buttons '$(box_line "$1" buttons)'"
    fi
}

# A host that calls controlPanel; waits for it and checks it ended with ASE_OK.
expect_host_done() {  # label, pid, log
    local status
    wait "$2"
    status=$?
    if [ "$status" = 0 ] && tr -d '\r' <"$3" | grep -qx "control_panel=0"; then
        pass "$1: controlPanel returned ASE_OK and the host ended"
    else
        fail "$1: host exit $status:"
        tr -d '\r' <"$3" | tail -n 10 | sed 's/^/    /'
    fi
}

# 64-bit: the driver's own box (controlPanel waits in it until OK).
cp "$W64/asio/Nxqe2650.dll" "$SYSTEM32/"
CAPTION64=""
if run_logged "$WORK/regsvr64.log" regsvr32 /s 'C:\windows\system32\Nxqe2650.dll'; then
    note "64-bit host: controlPanel without Nxsp2650.exe"
    (cd "$WORK/host64" && exec timeout 120 "$WINE" ./nx_wine_host.exe nodevice) >"$WORK/host64.log" 2>&1 &
    host=$!
    if answer_box driver64 "Nxsp2650.exe DrvConfig 0"; then
        pass "64-bit driver: message box with the command line \"Nxsp2650.exe DrvConfig 0\""
        expect_box driver64 "64-bit driver's box"
        CAPTION64=$(box_line driver64 caption)
    else
        fail "64-bit driver: no message box with the command line"
    fi
    expect_host_done "64-bit host" "$host" "$WORK/host64.log"
else
    fail "regsvr32 Nxqe2650.dll"
fi

same_box() {  # name, label
    local caption
    caption=$(box_line "$1" caption)
    if [ -n "$CAPTION64" ] && [ "$caption" = "$CAPTION64" ]; then
        pass "$2: the system's default caption, as the driver's box (\"$caption\")"
    else
        fail "$2: caption \"$caption\", the driver's box had \"$CAPTION64\""
    fi
    expect_box "$1" "$2"
}

# 64-bit launcher, from a 64-bit process: it starts, cannot start the program, shows the box.
mkdir -p "$WORK/launch64"
cp "$W64/tools/launcher/Nxlh2650.dat" "$W64/tests/wine/nx_wine_host.exe" "$WORK/launch64/"
note "64-bit launcher with a missing program"
(cd "$WORK/launch64" && run_logged "$WORK/winexec64.log" ./nx_wine_host.exe winexec "Nxlh2650.dat Missing2650.exe DrvConfig 0")
if [ $? = 0 ]; then pass "WinExec of the 64-bit launcher succeeds"; else fail "WinExec of the 64-bit launcher"; fi
if answer_box launcher64 "Missing2650.exe DrvConfig 0"; then
    pass "64-bit launcher: message box with the command line \"Missing2650.exe DrvConfig 0\""
    same_box launcher64 "64-bit launcher's box"
else
    fail "64-bit launcher: no message box with the command line it could not run"
fi

# 32-bit: the host's driver starts the launcher from the 32-bit system folder.
if [ "$BUILT32" = 1 ]; then
    cp "$W32/asio/Nxqf2650.dll" "$W32/tools/launcher/Nxlh2650.dat" "$SYSWOW64/"
    if run_logged "$WORK/regsvr32.log" regsvr32 /s 'C:\windows\syswow64\Nxqf2650.dll'; then
        note "32-bit host: controlPanel through Nxlh2650.dat without Nxsp2650.exe"
        (cd "$WORK/host32" && exec timeout 120 "$WINE" ./nx_wine_host.exe nodevice) >"$WORK/host32.log" 2>&1 &
        host=$!
        # WinExec of the launcher succeeds: the host goes on without waiting for it.
        expect_host_done "32-bit host" "$host" "$WORK/host32.log"
        if answer_box launcher32 "Nxsp2650.exe DrvConfig 0"; then
            pass "32-bit launcher: message box with the command line \"Nxsp2650.exe DrvConfig 0\""
            same_box launcher32 "32-bit launcher's box"
        else
            fail "32-bit host: no message box from the launcher"
        fi
    else
        fail "regsvr32 Nxqf2650.dll"
    fi
elif [ "$RUN32" = 0 ]; then
    skip32 "32-bit host: controlPanel through the launcher"
fi
# Every box was answered: nothing is left running in the prefix.
if timeout 60 "$WINESERVER" -w; then pass "no program left waiting"; else fail "a program still waits in the prefix"; fi
finish
