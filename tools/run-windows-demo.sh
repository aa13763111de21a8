#!/usr/bin/env bash
# The driver package as a user meets it, under Wine with the simulated device, step by step
# with a screenshot of each step (tools/run-demo.sh --windows runs this):
#   1. the simulator-backed package is built and installed silently in a fresh Wine prefix;
#   2. a 64-bit ASIO host (asiohost.exe) finds BRIXEN, streams with every sample checked and
#      opens the driver's control panel: the installed settings program shows the host's
#      device with the version and copyright lines the package wrote;
#   3. another window comes in front; a second controlPanel brings the same dialog back;
#   4. the README button opens the installed document: the prefix hands .htm documents to a
#      recorder, and the page is shown as a reader sees it, rendered by Debian's headless
#      Chromium (the Wine prefix has no browser of its own);
#   5. latency level 9 is applied in the dialog; the host starts over (a new driver object,
#      as after a reset request) and its next createBuffers gives it the new latencies;
#   6. a 32-bit host opens the same settings program through the launcher;
#   7. the package is uninstalled, and a host no longer finds the driver.
#
#   tools/run-windows-demo.sh [--show]   --show: use $DISPLAY instead of a private Xvfb
# Screenshots go to build/windows-demo/screenshots/; their paths are printed at the end.
# Each step says what is expected and whether it happened; the exit status is non-zero when
# any step did not do what it should.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

SHOW=0
[[ "${1:-}" == "--show" ]] && SHOW=1

tools/install-deps.sh --with-wine --with-browser
. tools/installer/package-info

WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINE32=$(command -v wine || echo /usr/lib/wine/wine)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
TITLE="BRIXEN Driver Settings"

step() { echo; echo "=== $* ==="; }
# What a step should do, and whether it did; every miss is listed again at the end.
missed=()
met=0
expect() {  # what is expected, command...: sets met to 1 when it happened, else 0
    local what=$1
    shift
    if "$@"; then
        echo "expected: $what: yes"
        met=1
    else
        echo "expected: $what: NO"
        missed+=("$what")
        met=0
    fi
}

step "building the Windows programs and the simulator-backed package"
for preset in win64-sim win32-sim; do
    [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
done
settings_target=nx_standin_settings
grep -q '^build settings/Nxsp2650\.exe:' build/win64-sim/build.ninja && settings_target=Nxsp2650
cmake --build build/win64-sim -j 2 --target Nxqe2650 asiohost nx_window_probe nx_dialog_control nx_standin_settings \
    nx_open_recorder "$settings_target"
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
probe() { (set -o pipefail; "$WINE" "$WINEPREFIX/drive_c/nxdemo/nx_window_probe.exe" "$@" 2>/dev/null | tr -d '\r'); }
act() { probe "$@" >/dev/null || true; }  # a click or a close whose window may be gone
# A control of the dialog once it shows what it should (the program fills its controls on
# its own time): prints the last reading, fails when the bound passed first.
shown() {  # what, text|selected, control id, expected
    local seen
    seen=$(probe "$2" "$TITLE" "$3" "$4" 30000) && { printf '%-16s%s\n' "$1:" "$seen"; return 0; }
    printf '%-16s%s (expected: %s)\n' "$1:" "$seen" "$4"
    missed+=("the dialog's $1 shows '$4'")
}
shots=()
# The screen as it is once it has stopped changing (repaints done), compared at most 20 times.
screen_settled() {
    local last="" now i
    for i in $(seq 1 20); do
        now=$(import -window root -depth 8 rgb:- 2>/dev/null | md5sum)
        [ "$now" = "$last" ] && return 0
        last=$now
        sleep 0.25
    done
    return 1
}
shot() {  # file name, what it shows
    screen_settled || echo "(the screen was still changing)"
    import -window root "$SHOTS/$1"
    shots+=("$SHOTS/$1  ($2)")
    echo "screenshot: $SHOTS/$1"
}
wait_gone() { for _ in $(seq 1 100); do [ "$(probe count "$1")" = 0 ] && return 0; sleep 0.1; done; return 1; }

step "a fresh Wine prefix with a virtual desktop (window frames without a window manager)"
"$WINE" wineboot -i >"$OUT/wineboot.log" 2>&1
"$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
"$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null
# This prefix has no browser: .htm documents go to a recorder, which notes which document
# was opened; the demo then shows that page as a browser does (step 4).
"$WINE" reg add 'HKCR\.htm' /ve /d htmlfile /f /reg:64 >/dev/null
"$WINE" reg add 'HKCR\htmlfile\shell\open\command' /ve /d '"C:\nxdemo\nx_open_recorder.exe" "%1"' /f /reg:64 >/dev/null
export NX_OPEN_LOG
NX_OPEN_LOG=$(win_path "$OUT/opened.log")
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -w
mkdir -p "$WINEPREFIX/drive_c/nxdemo" "$OUT/host64" "$OUT/host32"
cp build/win64-sim/tests/package/nx_window_probe.exe build/win64-sim/tests/settings/wine/nx_dialog_control.exe \
    build/win64-sim/tests/settings/wine/nx_open_recorder.exe "$WINEPREFIX/drive_c/nxdemo/"
cp build/win64-sim/tools/asiohost/asiohost.exe "$OUT/host64/"
cp build/win32-sim/tools/asiohost/asiohost.exe "$OUT/host32/"

step "1. installing the package silently: msiexec /i $(basename "$MSI") /qn"
expect "msiexec installs the package (exit status 0)" "$WINE" msiexec /i "$(win_path "$MSI")" /qn
"$WINE" reg query 'HKCR\CLSID\{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}\NXKY0650' /reg:64 | tr -d '\r' | sed '/^$/d' || true
"$WINE" reg query 'HKLM\SOFTWARE\ASIO\BRIXEN' /reg:64 | tr -d '\r' | sed '/^$/d' || true
ls "$WINEPREFIX/drive_c/windows/system32/"Nx* "$WINEPREFIX/drive_c/windows/syswow64/"Nx* \
    "$WINEPREFIX/drive_c/Program Files/BRIXEN/Readme/" || true

have_dialog=0
[ -f build/win64-sim/settings/Nxsp2650.exe ] && have_dialog=1
# The lines of a host's log that tell its story.
story() { tr -d '\r' <"$1" | grep -E "$2" || true; }
host_passed() { grep -q '^Result: PASS' "$1"; }

step "2. a 64-bit host streams and opens the control panel"
rm -f "$OUT/host64.done" "$OUT/host64.reopen"
(cd "$OUT" && NXKD_SIM_LOG=$(win_path "$OUT/requests64.log") "$WINE" host64/asiohost.exe --seconds 180 --buffer 1024 \
    --loopback --allow-dropouts 10 --control-panel --until "$(win_path "$OUT/host64.done")" \
    --reopen-on "$(win_path "$OUT/host64.reopen")" >"$OUT/host64.log" 2>&1) &
host=$!
met=0
if [ "$have_dialog" = 1 ]; then
    expect "the settings program's dialog appears" eval 'probe wait "$TITLE" 30000 >/dev/null'
fi
if [ "$met" = 1 ]; then
    shown "version line" text 1033 "BRIXEN Driver $NX_PACKAGE_VERSION"
    shown "copyright line" text 1032 "$NX_PACKAGE_COPYRIGHT"
    shown "device" selected 1136 BRIXEN
    shown "frequency" selected 1130 " 48000 Hz"
    echo "buffer size:    $(probe text "$TITLE" 1046)"
    shot 01-settings-opened-by-64-bit-host.png "the settings program started by the 64-bit host's controlPanel"

    step "3. another window in front, then a second controlPanel"
    "$WINE" notepad >/dev/null 2>&1 &
    probe wait "Untitled - Notepad" 30000 >/dev/null || true
    shot 02-another-window-in-front.png "Notepad in front of the settings program"
    (cd "$OUT" && "$WINE" host64/asiohost.exe --no-stream --control-panel >"$OUT/again.log" 2>&1) || true
    expect "the same dialog comes to the front" eval 'probe foreground "$TITLE" 15000 >/dev/null'
    expect "one settings dialog is open" eval '[ "$(probe count "$TITLE")" = 1 ]'
    shot 03-second-control-panel-brings-it-back.png "the same dialog in front again after a second controlPanel"
    act close "Untitled - Notepad"; wait_gone "Untitled - Notepad" || true

    step "4. the README button"
    act click "$TITLE" 1035
    opened() { grep -qs 'Readme_EN\.htm' "$OUT/opened.log"; }
    for _ in $(seq 1 300); do opened && break; sleep 0.1; done
    expect "the README button opens the installed Readme_EN.htm" opened
    if opened; then
        document=$(tr -d '\r' <"$OUT/opened.log" | grep 'Readme_EN\.htm' | tail -n 1)
        echo "opened: $document"
        page=${document#[Cc]:\\}
        page="$WINEPREFIX/drive_c/${page//\\//}"
        # The page as a reader sees it: the prefix has no browser, so Debian's Chromium
        # renders the very file the button opened.
        if command -v chromium >/dev/null 2>&1; then
            echo "renderer: Debian's headless Chromium ($(chromium --version 2>/dev/null | head -n 1))"
            timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=800,900 \
                --user-data-dir="$OUT/chromium" --screenshot="$SHOTS/04-readme-opened.png" "file://$page" \
                >"$OUT/chromium.log" 2>&1 || true
            if [ -s "$SHOTS/04-readme-opened.png" ]; then
                shots+=("$SHOTS/04-readme-opened.png  (the installed Readme_EN.htm the README button opened, rendered by headless Chromium)")
                echo "screenshot: $SHOTS/04-readme-opened.png"
            else
                missed+=("Chromium renders the opened README page")
                tail -n 5 "$OUT/chromium.log"
            fi
        else
            echo "(no browser on this machine to show the page with: install Debian's chromium)"
            missed+=("a browser shows the opened README page")
        fi
    fi

    step "5. latency level 9 applied in the dialog; the host's next createBuffers takes it"
    "$WINE" "$WINEPREFIX/drive_c/nxdemo/nx_dialog_control.exe" apply-level 9 2>&1 | tr -d '\r' >"$OUT/apply.log" || true
    sed 's/^/    /' "$OUT/apply.log"
    expect "the dialog applies level 9" grep -q '^applied' "$OUT/apply.log"
    shot 05-level-9-applied.png "latency level 9 applied: the buffer size at the host's frequency"
    # The host has started over once it sends start requests again (a start sends more than one).
    starts() { tr -d '\r' <"$OUT/requests64.log" 2>/dev/null | grep -c ' 0x22211C .* ok$' || true; }
    before=$(starts)
    touch "$OUT/host64.reopen"
    started_over() { [ "$(starts)" -gt "$before" ]; }
    for _ in $(seq 1 300); do started_over && break; sleep 0.1; done
    expect "the host starts over with a new driver object" started_over
    # The new session streams a while (about 150 periods: a position request each) before
    # the host ends, so that its check covers more than its first periods.
    positions() { tr -d '\r' <"$OUT/requests64.log" 2>/dev/null | grep -c ' 0x22213C ' || true; }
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
story "$OUT/host64.log" '^(Driver|controlPanel|Stream|  latencies while|  loopback|Result)'
expect "the 64-bit host streamed with every sample verified (its Result: PASS)" host_passed "$OUT/host64.log"
if [ "$have_dialog" = 1 ]; then
    first=$(story "$OUT/host64.log" 'latencies while streaming' | sed -n 1p | sed -E 's/.*output ([0-9]+) frames.*/\1/')
    second=$(story "$OUT/host64.log" 'latencies while streaming' | sed -n 2p | sed -E 's/.*output ([0-9]+) frames.*/\1/')
    expect "the output latency of the host's next session follows level 9 (${first:-?} -> ${second:-?} frames)" \
        eval '[ "${second:-0}" -gt "${first:-99999}" ]'
fi

step "6. a 32-bit host opens the control panel through the launcher"
echo "(every process has let go of the simulated device: it starts again from its file, at level 5)"
if "$WINE32" --version >/dev/null 2>&1; then
    rm -f "$OUT/host32.done"
    (cd "$OUT" && "$WINE32" host32/asiohost.exe --seconds 120 --buffer 1024 --loopback --allow-dropouts 10 \
        --control-panel --until "$(win_path "$OUT/host32.done")" >"$OUT/host32.log" 2>&1) &
    host=$!
    if [ "$have_dialog" = 1 ]; then
        expect "the settings program's dialog appears for the 32-bit host" eval 'probe wait "$TITLE" 30000 >/dev/null'
        shown "device" selected 1136 BRIXEN
        shot 06-settings-opened-by-32-bit-host.png "the settings program started by the 32-bit host through Nxlh2650.dat"
    fi
    touch "$OUT/host32.done"
    wait "$host" || true
    act click "$TITLE" 1
    wait_gone "$TITLE" || true
    story "$OUT/host32.log" '^(Driver|controlPanel|Stream|  loopback|Result)'
    expect "the 32-bit host streamed with every sample verified (its Result: PASS)" host_passed "$OUT/host32.log"
else
    echo "(this machine does not run 32-bit programs)"
fi

step "7. uninstalling: msiexec /x $(basename "$MSI") /qn"
expect "msiexec removes the package (exit status 0)" "$WINE" msiexec /x "$(win_path "$MSI")" /qn
(cd "$OUT" && "$WINE" host64/asiohost.exe --no-stream >"$OUT/gone.log" 2>&1) || true
story "$OUT/gone.log" '^asiohost:'
# The host has no driver to test, so its own verdict is a failure: what counts here is why.
gone() { grep -q 'HKLM\\SOFTWARE\\ASIO\\BRIXEN is missing' "$OUT/gone.log"; }
expect "a host no longer finds the driver (HKLM\\SOFTWARE\\ASIO\\BRIXEN is gone)" gone

step "screenshots"
if ((${#shots[@]})); then printf '%s\n' "${shots[@]}"; else echo "none"; fi

step "result"
if ((${#missed[@]})); then
    echo "Demo: FAIL: not as expected:"
    printf '  %s\n' "${missed[@]}"
    exit 1
fi
echo "Demo: PASS: every step did what it should"
