#!/usr/bin/env bash
# The window probe's own check, under Wine and Xvfb, against nx_probe_fixture: a window that
# is visible while its start handler still runs, whose button is enabled and named at the
# end of that handler and renamed later by a timer. The package test and the Windows demo
# read the settings program's dialog with this probe, so what it promises is checked here:
#   - a window found counts only once its start has returned: a reading right after the
#     wait sees the button the start left (enabled, "started"), never the one before;
#   - a reading with an expected text waits for it (bounded), and reports the last text
#     it saw when the bound passes first.
#
# Environment (all optional): NX_WINE_BUILD_ROOT (default <repo>/build), NX_WINE_NO_BUILD=1,
# NX_WINE_KEEP=1. Prints one PASS/FAIL line per check; exits non-zero when a check failed.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_ROOT=${NX_WINE_BUILD_ROOT:-$REPO/build}
DIR=$BUILD_ROOT/win64-sim
TITLE="NX probe fixture"
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ ! -x "$WINE" ] || ! command -v Xvfb >/dev/null 2>&1 || ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    fail "tools missing: wine64, Xvfb or mingw-w64 (run tools/install-deps.sh --with-wine)"
    finish
fi

WORK=$(mktemp -d /tmp/nx-window-probe.XXXXXX)
DISPLAY_PID=""
FIXTURE_PID=""
cleanup() {
    [ -n "$FIXTURE_PID" ] && kill "$FIXTURE_PID" 2>/dev/null
    [ -d "$WORK/prefix" ] && WINEPREFIX=$WORK/prefix "$WINESERVER" -k >/dev/null 2>&1
    [ -n "$DISPLAY_PID" ] && kill "$DISPLAY_PID" 2>/dev/null
    if [ "${NX_WINE_KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

if [ "${NX_WINE_NO_BUILD:-0}" != 1 ]; then
    if ! { cmake -S "$REPO" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-mingw-x86_64.cmake" -DNX_DEVICE_IO=sim -DNX_BUILD_TESTS=ON &&
           cmake --build "$DIR" -j 2 --target nx_window_probe nx_probe_fixture; } >"$WORK/build.log" 2>&1; then
        fail "build win64-sim (last lines of $WORK/build.log:)"
        tail -n 25 "$WORK/build.log" | sed 's/^/    /'
        finish
    fi
fi
PROBE=$DIR/tests/package/nx_window_probe.exe
FIXTURE=$DIR/tests/package/nx_probe_fixture.exe

export WINEPREFIX=$WORK/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if ! { "$WINE" wineboot -i && "$WINESERVER" -w; } >"$WORK/wineboot.log" 2>&1; then
    fail "wineboot failed"
    finish
fi
for number in $(seq 220 260); do
    [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] && continue
    Xvfb ":$number" -screen 0 800x600x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    DISPLAY_PID=$!
    for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.05; done
    export DISPLAY=":$number"
    break
done

probe() { (set -o pipefail; "$WINE" "$PROBE" "$@" 2>/dev/null | tr -d '\r'); }
expect() {  # label, expected output, expected exit status, probe arguments...
    local label=$1 want=$2 status=$3 got rc
    shift 3
    got=$(probe "$@")
    rc=$?
    if [ "$got" = "$want" ] && [ "$rc" = "$status" ]; then pass "$label: '$got'"; else fail "$label: '$got' (exit $rc), expected '$want' (exit $status)"; fi
}

"$WINE" "$FIXTURE" >"$WORK/fixture.log" 2>&1 &
FIXTURE_PID=$!
if probe wait "$TITLE" 60000 | grep -q '^window'; then
    pass "the fixture's window is found"
else
    fail "the fixture's window did not appear"
    finish
fi
# Read at once after the wait: the start handler must have returned by then.
expect "a window found counts once its start has returned: the button is enabled" 1 0 enabled "$TITLE" 100
expect "... and shows the text its start gave it" started 0 text "$TITLE" 100
expect "a reading with an expected text waits for the later one" later 0 text "$TITLE" 100 later 30000
expect "a reading whose text does not come ends at its bound with the last text" later 1 text "$TITLE" 100 never 500
expect "a control that is not there is reported" "no control 101" 1 text "$TITLE" 101
probe close "$TITLE" >/dev/null
if timeout 60 tail --pid="$FIXTURE_PID" -f /dev/null; then
    pass "the fixture ends when the probe closes its window"
    FIXTURE_PID=""
else
    fail "the fixture did not end after close"
fi
finish
