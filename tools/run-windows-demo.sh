#!/usr/bin/env bash
# The driver package as a user meets it, under Wine with the simulated device, step by step
# with a screenshot of each step (tools/run-demo.sh --windows runs this):
#   1. the simulator-backed package is built and installed silently in a fresh Wine prefix;
#   2. a 64-bit ASIO host (asiohost.exe) finds BRIXEN, streams with every sample checked and
#      opens the driver's control panel: the installed settings program shows the host's
#      device with the version and copyright lines the package wrote;
#   3. another window comes in front; a second controlPanel brings the same dialog back;
#   4. the README button opens the installed document (in Notepad: Wine has no browser here);
#   5. latency level 9 is applied in the dialog; the host starts over (a new driver object,
#      as after a reset request) and its next createBuffers gives it the new latencies;
#   6. a 32-bit host opens the same settings program through the launcher;
#   7. the package is uninstalled, and a host no longer finds the driver.
#
#   tools/run-windows-demo.sh [--show]   --show: use $DISPLAY instead of a private Xvfb
# Screenshots go to build/windows-demo/screenshots/; their paths are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

SHOW=0
[[ "${1:-}" == "--show" ]] && SHOW=1

tools/install-deps.sh --with-wine
. tools/installer/package-info

WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINE32=$(command -v wine || echo /usr/lib/wine/wine)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
TITLE="BRIXEN Driver Settings"

step() { echo; echo "=== $* ==="; }

step "building the Windows programs and the simulator-backed package"
for preset in win64-sim win32-sim; do
    [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
done
settings_target=nx_standin_settings
grep -q '^build settings/Nxsp2650\.exe:' build/win64-sim/build.ninja && settings_target=Nxsp2650
cmake --build build/win64-sim -j 2 --target Nxqe2650 asiohost nx_window_probe nx_dialog_control nx_standin_settings \
    "$settings_target"
cmake --build build/win32-sim -j 2 --target Nxqf2650 nx_launcher asiohost
MSI=$(tools/installer/build-installer.sh --sim --no-build | tail -n 1)
echo "package: $MSI"
if [ ! -f build/win64-sim/settings/Nxsp2650.exe ]; then
    echo "This tree has no settings program yet: the package carries a stand-in without a dialog."
fi

OUT=$REPO/build/windows-demo
SHOTS=$OUT/screenshots
if [ -d "$OUT/prefix" ]; then WINEPREFIX=$OUT/prefix "$WINESERVER" -k 2>/dev/null || true; fi
rm -rf "$OUT"
mkdir -p "$SHOTS"
# winemenubuilder disabled: the package's Start menu shortcut stays inside the prefix.
export WINEPREFIX=$OUT/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset NXKD_SIM NXKD_SIM_LOG

XVFB_PID=""
finish() {
    "$WINESERVER" -k 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    return 0
}
trap finish EXIT
if [ "$SHOW" = 0 ] || [ -z "${DISPLAY:-}" ]; then
    for number in $(seq 170 210); do
        [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] && continue
        Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
        XVFB_PID=$!
        for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.05; done
        export DISPLAY=":$number"
        break
    done
fi

win_path() { echo "Z:${1//\//\\}"; }
probe() { "$WINE" "$WINEPREFIX/drive_c/nxdemo/nx_window_probe.exe" "$@" 2>/dev/null | tr -d '\r'; }
act() { probe "$@" >/dev/null || true; }  # a click or a close whose window may be gone
shots=()
shot() {  # file name, what it shows
    sleep 1  # let the last repaint reach the screen
    import -window root "$SHOTS/$1"
    shots+=("$SHOTS/$1  ($2)")
    echo "screenshot: $SHOTS/$1"
}
wait_gone() { for _ in $(seq 1 100); do [ "$(probe count "$1")" = 0 ] && return 0; sleep 0.1; done; return 1; }

step "a fresh Wine prefix with a virtual desktop (window frames without a window manager)"
"$WINE" wineboot -i >"$OUT/wineboot.log" 2>&1
"$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
"$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null
# The README opens in Notepad: this prefix has no browser.
"$WINE" reg add 'HKCR\.htm' /ve /d htmlfile /f /reg:64 >/dev/null
"$WINE" reg add 'HKCR\htmlfile\shell\open\command' /ve /d 'notepad.exe "%1"' /f /reg:64 >/dev/null
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -w
mkdir -p "$WINEPREFIX/drive_c/nxdemo" "$OUT/host64" "$OUT/host32"
cp build/win64-sim/tests/package/nx_window_probe.exe build/win64-sim/tests/settings/wine/nx_dialog_control.exe \
    "$WINEPREFIX/drive_c/nxdemo/"
cp build/win64-sim/tools/asiohost/asiohost.exe "$OUT/host64/"
cp build/win32-sim/tools/asiohost/asiohost.exe "$OUT/host32/"

step "1. installing the package silently: msiexec /i $(basename "$MSI") /qn"
"$WINE" msiexec /i "$(win_path "$MSI")" /qn
"$WINE" reg query 'HKCR\CLSID\{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}\NXKY0650' /reg:64 | tr -d '\r' | sed '/^$/d'
"$WINE" reg query 'HKLM\SOFTWARE\ASIO\BRIXEN' /reg:64 | tr -d '\r' | sed '/^$/d'
ls "$WINEPREFIX/drive_c/windows/system32/"Nx* "$WINEPREFIX/drive_c/windows/syswow64/"Nx* \
    "$WINEPREFIX/drive_c/Program Files/BRIXEN/Readme/"

have_dialog=0
[ -f build/win64-sim/settings/Nxsp2650.exe ] && have_dialog=1

step "2. a 64-bit host streams and opens the control panel"
rm -f "$OUT/host64.done" "$OUT/host64.reopen"
(cd "$OUT" && NXKD_SIM_LOG=$(win_path "$OUT/requests64.log") "$WINE" host64/asiohost.exe --seconds 180 --buffer 1024 \
    --loopback --allow-dropouts 10 --control-panel --until "$(win_path "$OUT/host64.done")" \
    --reopen-on "$(win_path "$OUT/host64.reopen")" >"$OUT/host64.log" 2>&1) &
host=$!
if [ "$have_dialog" = 1 ] && probe wait "$TITLE" 30000 >/dev/null; then
    echo "version line:   $(probe text "$TITLE" 1033)"
    echo "copyright line: $(probe text "$TITLE" 1032)"
    echo "frequency:      $(probe selected "$TITLE" 1130)"
    echo "buffer size:    $(probe text "$TITLE" 1046)"
    shot 01-settings-opened-by-64-bit-host.png "the settings program started by the 64-bit host's controlPanel"

    step "3. another window in front, then a second controlPanel"
    "$WINE" notepad >/dev/null 2>&1 &
    probe wait "Untitled - Notepad" 30000 >/dev/null
    shot 02-another-window-in-front.png "Notepad in front of the settings program"
    (cd "$OUT" && "$WINE" host64/asiohost.exe --no-stream --control-panel >"$OUT/again.log" 2>&1)
    probe foreground "$TITLE" 15000 >/dev/null || echo "(the dialog did not come to the front)"
    echo "settings dialogs open: $(probe count "$TITLE")"
    shot 03-second-control-panel-brings-it-back.png "the same dialog in front again after a second controlPanel"
    act close "Untitled - Notepad"; wait_gone "Untitled - Notepad" || true

    step "4. the README button"
    act click "$TITLE" 1035
    if probe wait "Readme_EN.htm" 30000 >/dev/null; then
        shot 04-readme-opened.png "the installed Readme_EN.htm opened by the README button (its text, in Notepad)"
        act close "Readme_EN.htm"
        wait_gone "Readme_EN.htm" || true
    else
        echo "(the README button opened no document)"
    fi

    step "5. latency level 9 applied in the dialog; the host's next createBuffers takes it"
    "$WINE" "$WINEPREFIX/drive_c/nxdemo/nx_dialog_control.exe" apply-level 9 2>&1 | tr -d '\r' || true
    shot 05-level-9-applied.png "latency level 9 applied: the buffer size at the host's frequency"
    # The host has started over once it sends start requests again (a start sends more than one).
    starts() { tr -d '\r' <"$OUT/requests64.log" 2>/dev/null | grep -c ' 0x22211C .* ok$'; }
    before=$(starts)
    touch "$OUT/host64.reopen"
    for _ in $(seq 1 300); do
        [ "$(starts)" -gt "$before" ] && break
        sleep 0.1
    done
    # The new session streams a while (about 150 periods: a position request each) before
    # the host ends, so that its check covers more than its first periods.
    positions() { tr -d '\r' <"$OUT/requests64.log" 2>/dev/null | grep -c ' 0x22213C '; }
    before=$(positions)
    for _ in $(seq 1 300); do
        [ "$(positions)" -ge $((before + 150)) ] && break
        sleep 0.1
    done
else
    echo "(no settings dialog to show: the package carries the stand-in)"
fi
touch "$OUT/host64.done"
wait "$host" || true
# Closed once the host has let go of the device: Close reminds of a device in use.
act click "$TITLE" 1
wait_gone "$TITLE" || true
tr -d '\r' <"$OUT/host64.log" | grep -E '^(Driver|controlPanel|Stream|  latencies while|  loopback|Result)'

step "6. a 32-bit host opens the control panel through the launcher"
echo "(every process has let go of the simulated device: it starts again from its file, at level 5)"
if "$WINE32" --version >/dev/null 2>&1; then
    rm -f "$OUT/host32.done"
    (cd "$OUT" && "$WINE32" host32/asiohost.exe --seconds 120 --buffer 1024 --loopback --allow-dropouts 10 \
        --control-panel --until "$(win_path "$OUT/host32.done")" >"$OUT/host32.log" 2>&1) &
    host=$!
    if [ "$have_dialog" = 1 ] && probe wait "$TITLE" 30000 >/dev/null; then
        shot 06-settings-opened-by-32-bit-host.png "the settings program started by the 32-bit host through Nxlh2650.dat"
    fi
    touch "$OUT/host32.done"
    wait "$host" || true
    act click "$TITLE" 1
    wait_gone "$TITLE" || true
    tr -d '\r' <"$OUT/host32.log" | grep -E '^(Driver|controlPanel|Stream|  loopback|Result)'
else
    echo "(this machine does not run 32-bit programs)"
fi

step "7. uninstalling: msiexec /x $(basename "$MSI") /qn"
"$WINE" msiexec /x "$(win_path "$MSI")" /qn
(cd "$OUT" && "$WINE" host64/asiohost.exe --no-stream 2>&1 | tr -d '\r' | grep -E '^asiohost:|^Result') || true

step "screenshots"
if ((${#shots[@]})); then printf '%s\n' "${shots[@]}"; else echo "none"; fi
