#!/usr/bin/env bash
# The settings program's user-path scenarios under Wine and Xvfb: the real Nxsp2650.exe of
# the win64-sim build (its device I/O goes to the simulated kernel driver inside it), driven
# from the separate test program nx_settings_scenarios.exe by window messages.
#
#   run-scenarios.sh [part of "<list>: <name>"]   e.g. "product:" runs one list; "a|b" either
#   run-scenarios.sh --screenshots DIR   also photographs both dialogs under a Wine desktop,
#                                        in English, Japanese and German (the main one at
#                                        44100 Hz level 5, and in English also at 192000 Hz level 9)
#
# Environment (all optional):
#   NX_WINE_BUILD_ROOT   where the win64-sim flavour is built (default: <repo>/build)
#   NX_BUILD_WIN64_SIM   take it from this build directory instead
#   NX_WINE_NO_BUILD=1   do not build; use what the build directory holds
#   NX_WINE_KEEP=1       keep the work directory (Wine prefix, request logs)
#   NX_WINE_DPI=N        run at N dots per inch (the prefix's LogPixels: 96 is 100 %, 144
#                        150 %, 192 200 %); the screenshots' desktop grows with it
#   NX_SCENARIOS_DEVICE_BUILD=1  run the device build's Nxsp2650.exe (real device I/O, from
#                        the win64 flavour beside win64-sim) against the kernel-mode test
#                        driver, restarted on each start's devices (tests/kernel_driver)
#
# Exit status: 0 when every scenario passed, 77 when Wine cannot run here at all (the
# reason is printed), 1 otherwise.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD_ROOT=${NX_WINE_BUILD_ROOT:-$REPO/build}
DIR=${NX_BUILD_WIN64_SIM:-$BUILD_ROOT/win64-sim}
JOBS=${NX_WINE_JOBS:-2}
SHOTS=""
FILTER=""
if [ "${1:-}" = "--screenshots" ]; then
    SHOTS=${2:?--screenshots needs a folder}
    FILTER=${3:-}
else
    FILTER=${1:-}
fi

say() { echo "---- $*"; }
skip_all() { echo "SKIP: $*"; exit 77; }

find_tool() {  # name, fallback paths...
    local name=$1 candidate
    shift
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return; fi
    for candidate in "$@"; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
}
WINE=$(find_tool wine64 /usr/lib/wine/wine64 /opt/wine-stable/bin/wine64)
WINESERVER=$(find_tool wineserver /usr/lib/wine/wineserver /usr/lib/wine/wineserver64)

missing=""
[ -n "$WINE" ] || missing="$missing wine64"
[ -n "$WINESERVER" ] || missing="$missing wineserver"
command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 || missing="$missing x86_64-w64-mingw32-g++"
command -v xvfb-run >/dev/null 2>&1 || missing="$missing xvfb-run"
if [ -n "$missing" ]; then
    echo "FAIL: tools missing:$missing (run tests/wine/install-deps.sh)"
    exit 1
fi
if ! "$WINE" --version >/dev/null 2>&1; then
    skip_all "Wine cannot run on this machine ($("$WINE" --version 2>&1 | head -n 1))"
fi

if [ "${NX_WINE_NO_BUILD:-0}" != 1 ]; then
    say "building win64-sim in $DIR"
    mkdir -p "$DIR"
    log=$DIR/settings-scenarios-build.log
    if ! { cmake -S "$REPO" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-mingw-x86_64.cmake" \
            -DNX_DEVICE_IO=sim -DNX_BUILD_TESTS=ON &&
          cmake --build "$DIR" -j "$JOBS" --target Nxsp2650 nx_settings_scenarios nx_open_recorder; } >"$log" 2>&1; then
        echo "FAIL: build win64-sim (last lines of $log:)"
        tail -n 25 "$log" | sed 's/^/    /'
        exit 1
    fi
fi
PROGRAM=$DIR/settings/Nxsp2650.exe
DEVICE_BUILD=${NX_SCENARIOS_DEVICE_BUILD:-0}
if [ "$DEVICE_BUILD" = 1 ]; then
    DEVICE_DIR=${NX_BUILD_WIN64:-$BUILD_ROOT/win64}
    if [ "${NX_WINE_NO_BUILD:-0}" != 1 ]; then
        say "building win64 in $DEVICE_DIR"
        log=$DEVICE_DIR.settings-scenarios-build.log
        if ! { cmake -S "$REPO" -B "$DEVICE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-mingw-x86_64.cmake" \
                -DNX_DEVICE_IO=win32 -DNX_BUILD_TESTS=ON &&
              cmake --build "$DEVICE_DIR" -j "$JOBS" --target Nxsp2650 nxkd_test_driver; } >"$log" 2>&1; then
            echo "FAIL: build win64 (last lines of $log:)"
            tail -n 25 "$log" | sed 's/^/    /'
            exit 1
        fi
    fi
    PROGRAM=$DEVICE_DIR/settings/Nxsp2650.exe
    [ -f "$DEVICE_DIR/tests/kernel_driver/Nxkd2650.sys" ] || { echo "FAIL: the test driver was not built"; exit 1; }
fi
RUNNER=$DIR/tests/settings/wine/nx_settings_scenarios.exe
VIEWER=$DIR/tests/settings/wine/nx_open_recorder.exe
for file in "$PROGRAM" "$RUNNER" "$VIEWER"; do
    [ -f "$file" ] || { echo "FAIL: $file was not built"; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nx-settings-scenarios.XXXXXX")
export WINEPREFIX=$WORK/prefix
export WINEDEBUG=${NX_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
export LANG=C.UTF-8
unset LC_ALL LC_MESSAGES LANGUAGE
# Scenarios in another language start the program through Wine's loader in that locale.
export NX_WINE_LOADER=$WINE
cleanup() {
    WINEPREFIX=$WINEPREFIX "$WINESERVER" -k >/dev/null 2>&1 || true
    if [ "${NX_WINE_KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

say "creating Wine prefix"
if ! { "$WINE" wineboot -i && "$WINESERVER" -w; } >"$WORK/wineboot.log" 2>&1; then
    echo "FAIL: wineboot:"
    sed 's/^/    /' "$WORK/wineboot.log"
    exit 1
fi

# The program runs from a folder of its own, as installed; the request logs and device
# configurations of each start go to another.
mkdir -p "$WORK/app" "$WORK/scenario" "$WORK/drive-d"
cp "$PROGRAM" "$WORK/app/"
cp "$RUNNER" "$VIEWER" "$WORK/"
to_windows_path() { echo "Z:${1//\//\\}"; }

# Drive D: holds the package folder the scenarios name (D:\Pkg).
ln -sfn "$WORK/drive-d" "$WINEPREFIX/dosdevices/d:"
# The shell opens .htm documents with the stand-in viewer, which logs what it was asked
# to open (NX_OPEN_LOG, set per start by the scenarios); no browser is involved.
# Japanese texts need a font with its glyphs for the dialog fonts' Japanese faces.
(
    "$WINE" reg add 'HKCR\.htm' /ve /d NxScenario.Document /f &&
    "$WINE" reg add 'HKCR\NxScenario.Document\shell\open\command' /ve \
        /d "\"$(to_windows_path "$WORK/nx_open_recorder.exe")\" \"%1\"" /f &&
    for face in "MS UI Gothic" "MS PGothic"; do
        "$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ /d IPAPGothic /f || exit 1
    done &&
    "$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "MS Gothic" /t REG_SZ /d IPAGothic /f &&
    if [ -n "${NX_WINE_DPI:-}" ]; then
        "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$NX_WINE_DPI" /f || exit 1
    fi &&
    "$WINESERVER" -w
) >"$WORK/prefix-setup.log" 2>&1 || { echo "FAIL: prefix setup:"; sed 's/^/    /' "$WORK/prefix-setup.log"; exit 1; }

if [ "$DEVICE_BUILD" = 1 ]; then
    # Installed now, started by the scenario runner on each start's devices (in the display
    # session the runner brings: the wineserver ends here and starts again with it).
    # shellcheck source=../../kernel_driver/fixture.sh
    . "$REPO/tests/kernel_driver/fixture.sh"
    FIXTURE_LOG=$WORK/fixture.log
    if ! { fixture_install "$DEVICE_DIR/tests/kernel_driver/Nxkd2650.sys" && fixture_configure "" "" &&
           "$WINESERVER" -w; }; then
        echo "FAIL: the test driver could not be installed"
        exit 1
    fi
    export NX_SCENARIO_KERNEL_SERVICE=$FIXTURE_SERVICE
    say "device build against the kernel-mode test driver"
fi

status=0
say "scenarios"
# No window manager: the dialogs come up without a frame, which is what the scenarios see.
xvfb-run -a -s "-screen 0 1280x1024x24" \
    timeout 900 "$WINE" "$WORK/nx_settings_scenarios.exe" "$(to_windows_path "$WORK/app/Nxsp2650.exe")" \
    "$(to_windows_path "$WORK/scenario")" ${FILTER:+"$FILTER"} 2>"$WORK/scenarios.err" | tr -d '\r' | tee "$WORK/scenarios.out"
status=${PIPESTATUS[0]}
if [ "$status" != 0 ]; then
    grep -v '^X connection' "$WORK/scenarios.err" | tail -n 20 | sed 's/^/    stderr: /'
    if [ "$status" = 124 ]; then echo "FAIL: the scenarios did not finish within 900 s"; fi
fi

if [ -n "$SHOTS" ]; then
    say "screenshots into $SHOTS"
    command -v import >/dev/null 2>&1 || { echo "FAIL: screenshots need ImageMagick's import"; exit 1; }
    mkdir -p "$SHOTS"
    # Each dialog in English, Japanese and German: the locale is the one Wine's desktop and
    # the programs in it start in.
    # The desktop (and the virtual screen) in proportion to the DPI, so the dialog fits.
    DPI=${NX_WINE_DPI:-96}
    DESK="$((800 * DPI / 96))x$((600 * DPI / 96))"
    for lang in en_US ja_JP de_DE; do
        names="main-44100-5 no-device"
        [ "$lang" = en_US ] && names="$names main-192000-9"
        for name in $names; do
            shot=$SHOTS/$name-${lang%_*}${NX_WINE_DPI:+-$NX_WINE_DPI}.png
            shotwork=$WORK/shot-$name-$lang
            mkdir -p "$shotwork"
            # Wine's own desktop window gives the dialog a frame and a caption.
            LANG=$lang.UTF-8 LC_ALL=$lang.UTF-8 xvfb-run -a -s "-screen 0 ${DESK}x24" bash -c '
                "$1" explorer /desktop=shots,'"$DESK"' "$2" --show "$3" "$4" "$5" &
                for i in $(seq 1 600); do [ -e "$6/ready" ] && break; sleep 0.1; done
                [ -e "$6/ready" ] && import -window root "$7"
                touch "$6/done"
                wait' _ "$WINE" "$WORK/nx_settings_scenarios.exe" "$name" \
                "$(to_windows_path "$WORK/app/Nxsp2650.exe")" "$(to_windows_path "$shotwork")" "$shotwork" \
                "$shot" >"$shotwork/out.log" 2>&1
            "$WINESERVER" -k >/dev/null 2>&1 || true
            if [ -s "$shot" ]; then echo "shot: $shot"; else echo "FAIL: no $shot"; status=1; fi
        done
    done
fi
exit "$status"
