#!/usr/bin/env bash
# The driver package as a user gets it, under Wine, in fresh prefixes:
#
#   1. builds the flavours' binaries (reusing the Windows suite's build folders) and the two
#      packages with tools/installer/build-installer.sh: the device package and the
#      simulator-backed one; checks both packages' file and registry tables against
#      tools/installer/package-contents.txt;
#   2. on 32-bit Windows (a 32-bit prefix, where this machine runs 32-bit programs) the
#      package refuses to install and leaves nothing behind;
#   3. installs the device package silently and checks every file and key of the list; a
#      64-bit host finds the driver through HKLM\SOFTWARE\ASIO (no device: init is false);
#   4. installs the simulator-backed package over it: one package remains, with the
#      simulator-backed files; a 64-bit and a 32-bit host (asiohost.exe) stream through the
#      installed driver with every sample verified and call controlPanel, which starts the
#      installed settings program; with the real settings program: its dialog shows the
#      host's device with the frequency and buffer size of the host's ASIO status, the
#      version and copyright lines the package wrote; a second controlPanel brings the same
#      dialog to the front; the README button opens the installed document; a level applied
#      in the dialog reaches the host at its next createBuffers (its latencies change);
#   5. installs the same package once more (one package, still working);
#   6. uninstalls silently: no file, key or registration is left (compared with the prefix
#      before the installation), HKLM\SOFTWARE\ASIO stays, and a host no longer finds the
#      driver.
#
# Environment (all optional):
#   NX_WINE_BUILD_ROOT   where the flavours are built (default: <repo>/build, as the presets)
#   NX_WINE_NO_BUILD=1   do not build; use what the build folders hold
#   NX_WINE_REQUIRE_32=1 fail (instead of skip) the 32-bit parts where the machine cannot
#                        execute 32-bit programs
#   NX_WINE_KEEP=1       keep the work folder (prefixes, logs, packages)
#   NX_HOST_DROPOUT_BUDGET  dropouts the hosts' streaming allows, in % of the periods (50)
#
# Prints one PASS/FAIL/SKIP line per check, ends with "N passed, M failed, K skipped" and
# exits non-zero when a check failed.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_ROOT=${NX_WINE_BUILD_ROOT:-$REPO/build}
CONTENTS=$REPO/tools/installer/package-contents.txt
# Half the periods, as in the sanitizer builds: the hosts run under Wine beside the package's
# other programs on a machine that may be busy (a 3 s stream of 1024-frame periods has seen
# 11 % of its periods late there, every sample right), and what this test answers for is the
# installed driver streaming every sample right, not Wine keeping 21 ms periods. Dropouts are
# still reported, and any wrong sample outside one fails.
DROPOUTS=${NX_HOST_DROPOUT_BUDGET:-50}
TITLE="BRIXEN Driver Settings"
STARTED=$(date +%s)

passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
skip() { skipped=$((skipped + 1)); echo "SKIP: $*"; }
note() { echo "---- $* ($(($(date +%s) - STARTED)) s)"; }
check() {  # label, command...: PASS when the command succeeds
    local label=$1
    shift
    if "$@"; then pass "$label"; else fail "$label"; fi
}

finish() {
    note "done"
    echo "$passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ]
    exit $?
}

# ---- tools -----------------------------------------------------------------------------

find_tool() {  # name, fallback paths...
    local name=$1 candidate
    shift
    if command -v "$name" >/dev/null 2>&1; then
        command -v "$name"
        return
    fi
    for candidate in "$@"; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
}
WINE=$(find_tool wine64 /usr/lib/wine/wine64)
WINESERVER=$(find_tool wineserver /usr/lib/wine/wineserver)
WINE32_LOADER=$(find_tool wine /usr/lib/wine/wine)
missing=""
for tool in WINE WINESERVER; do [ -n "${!tool}" ] || missing="$missing ${tool,,}"; done
for tool in wixl msiinfo x86_64-w64-mingw32-g++ i686-w64-mingw32-g++ Xvfb; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    fail "tools missing:$missing (run tools/install-deps.sh --with-wine)"
    finish
fi

# 32-bit programs need Wine's 32-bit loader, which some machines cannot execute at all.
RUN32=1
WHY32=""
if [ -z "$WINE32_LOADER" ]; then
    RUN32=0
    WHY32="Wine's 32-bit half is not installed (wine32:i386)"
elif ! "$WINE32_LOADER" --version >/dev/null 2>&1; then
    RUN32=0
    WHY32="this machine cannot execute 32-bit x86 programs"
fi
skip32() {
    if [ "${NX_WINE_REQUIRE_32:-0}" = 1 ]; then fail "$1: $WHY32"; else skip "$1: $WHY32"; fi
}

WORK=$(mktemp -d /tmp/nx-package-test.XXXXXX)
DISPLAY_PID=""
cleanup() {
    local prefix
    for prefix in "$WORK"/prefix*; do
        [ -d "$prefix" ] && WINEPREFIX=$prefix "$WINESERVER" -k >/dev/null 2>&1
    done
    [ -n "$DISPLAY_PID" ] && kill "$DISPLAY_PID" 2>/dev/null
    if [ "${NX_WINE_KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# ---- builds ----------------------------------------------------------------------------

declare -A TOOLCHAIN=([win64]=x86_64 [win64-sim]=x86_64 [win32]=i686 [win32-sim]=i686)
declare -A DEVICE_IO=([win64]=win32 [win32]=win32 [win64-sim]=sim [win32-sim]=sim)
has_settings_program() { grep -q '^build settings/Nxsp2650\.exe:' "$1/build.ninja" 2>/dev/null; }
targets_of() {  # flavour
    case $1 in
        win64-sim) echo Nxqe2650 asiohost nx_standin_settings nx_window_probe nx_dialog_control nxsim ;;
        win64) echo Nxqe2650 asiohost nx_standin_settings ;;
        win32-sim) echo Nxqf2650 nx_launcher asiohost ;;
        win32) echo Nxqf2650 nx_launcher ;;
    esac
    case $1 in
        win64*) has_settings_program "$BUILD_ROOT/$1" && echo Nxsp2650 ;;
    esac
}
for flavour in win64-sim win32-sim win64 win32; do
    dir=$BUILD_ROOT/$flavour
    [ "${NX_WINE_NO_BUILD:-0}" = 1 ] && continue
    note "building $flavour in $dir"
    log=$WORK/build-$flavour.log
    if cmake -S "$REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-mingw-${TOOLCHAIN[$flavour]}.cmake" \
            -DNX_DEVICE_IO="${DEVICE_IO[$flavour]}" -DNX_BUILD_TESTS=ON >"$log" 2>&1 &&
        cmake --build "$dir" -j 2 --target $(targets_of "$flavour") >>"$log" 2>&1; then
        pass "build $flavour"
    else
        fail "build $flavour (last lines of $log:)"
        tail -n 25 "$log" | sed 's/^/    /'
    fi
done
SIM64=$BUILD_ROOT/win64-sim
SIM32=$BUILD_ROOT/win32-sim
REAL_SETTINGS=0
[ -f "$SIM64/settings/Nxsp2650.exe" ] && REAL_SETTINGS=1

# shellcheck source=../../tools/installer/package-info
. "$REPO/tools/installer/package-info"
build_package() {  # label, file, build-installer options...
    local label=$1 file=$2
    shift 2
    if "$REPO/tools/installer/build-installer.sh" --no-build --build-root "$BUILD_ROOT" --out "$file" "$@" \
            >"$WORK/$label.log" 2>&1; then
        pass "$label built: $(basename "$file") ($(($(stat -c %s "$file") / 1024)) KiB)"
    else
        fail "$label not built:"
        sed 's/^/    /' "$WORK/$label.log"
        finish
    fi
}
note "building the packages"
DEVICE_MSI=$WORK/BRIXEN-device.msi
SIM_MSI=$WORK/BRIXEN-sim.msi
build_package "device package" "$DEVICE_MSI"
build_package "simulator-backed package" "$SIM_MSI" --sim

# ---- the list ----------------------------------------------------------------------------

# Entries of the list, "sim-" entries only for the simulator-backed package; fields trimmed.
entries() {  # kind, sim (0|1)
    local kind=$1 sim=$2
    sed -e 's/#.*//' -e '/^\s*$/d' -e 's/\s*|\s*/|/g' -e 's/^\s*//' -e 's/\s*$//' "$CONTENTS" |
        sed -e "s/@VERSION@/$NX_PACKAGE_VERSION/" -e "s/@COPYRIGHT@/$NX_PACKAGE_COPYRIGHT/" |
        awk -F'|' -v kind="$kind" -v sim="$sim" '$1 == kind || (sim == 1 && $1 == "sim-" kind)' |
        cut -d'|' -f2-
}

# The package's own tables hold exactly the files and values the list gives them.
check_tables() {  # label, package, sim
    local label=$1 msi=$2 sim=$3 want got
    want=$(entries file "$3" | awk -F'|' '$1 != "startmenu" { n = split($2, p, "\\"); print p[n] }' | sort)
    got=$(msiinfo export "$msi" File | tail -n +4 | cut -f3 | sed 's/.*|//' | sort)
    if [ "$want" = "$got" ]; then
        pass "$label: its File table holds the list's $(echo "$want" | wc -l) files"
    else
        fail "$label: File table and list differ: $(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | tr '\n' ' ')"
    fi
    want=$(entries value "$3" | awk -F'|' '{ sub(/^HK[A-Z]+\\/, "", $2); n = ($3 == "(default)" ? "" : $3); print $2 "|" n }' | sort)
    got=$(msiinfo export "$msi" Registry | tail -n +4 | awk -F'\t' '{ print $3 "|" $4 }' | sort)
    if [ "$want" = "$got" ]; then
        pass "$label: its Registry table holds the list's $(echo "$want" | wc -l) values"
    else
        fail "$label: Registry table and list differ: $(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | tr '\n' ' ')"
    fi
    if msiinfo export "$msi" LaunchCondition | grep -q '^VersionNT64	' &&
        msiinfo export "$msi" LaunchCondition | grep -q '^Privileged	'; then
        pass "$label: refuses 32-bit Windows and accounts without administrator rights (launch conditions)"
    else
        fail "$label: launch conditions for 64-bit Windows and administrator rights missing"
    fi
    # A failure rolls the libraries' registration back (Wine's own rollback removes the files
    # before it runs such actions, so only the tables can show this here): each action has
    # its rollback action, in-script with the rollback bit, scheduled before it.
    local actions sequence action type at before wrong=""
    actions=$(msiinfo export "$msi" CustomAction | tail -n +4 | tr -d '\r')
    sequence=$(msiinfo export "$msi" InstallExecuteSequence | tail -n +4 | tr -d '\r')
    for action in RegisterDriver64 RegisterDriver32 UnregisterDriver64 UnregisterDriver32; do
        type=$(awk -F'\t' -v a="${action}Rollback" '$1 == a { print $2 }' <<<"$actions")
        at=$(awk -F'\t' -v a="$action" '$1 == a { print $3 }' <<<"$sequence")
        before=$(awk -F'\t' -v a="${action}Rollback" '$1 == a { print $3 }' <<<"$sequence")
        if [ -z "$type" ] || [ $((type & 0x500)) != $((0x500)) ] || [ -z "$at" ] || [ "${before:-99999}" -ge "$at" ]; then
            wrong="$wrong $action"
        fi
    done
    if [ -z "$wrong" ]; then
        pass "$label: each registration and unregistration has its rollback action before it"
    else
        fail "$label: no rollback action (of rollback type, before it) for:$wrong"
    fi
}
check_tables "device package" "$DEVICE_MSI" 0
check_tables "simulator-backed package" "$SIM_MSI" 1

# ---- Wine --------------------------------------------------------------------------------

export WINEDEBUG=-all
# No Mono/Gecko prompts; no menu entries or file types in the user's real desktop for the
# package's Start menu shortcut (winemenubuilder), and no work of it beside the streams.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset NXKD_SIM NXKD_SIM_LOG  # the installed package names the simulated device itself

new_prefix() {  # folder, arch, loader
    WINEPREFIX=$1 WINEARCH=$2 "$3" wineboot -i >"$1.wineboot.log" 2>&1 &&
        WINEPREFIX=$1 "$WINESERVER" -w
}
to_windows_path() { echo "Z:${1//\//\\}"; }
msiexec() {  # log name, msiexec arguments...: silent, with a verbose log
    local name=$1
    shift
    timeout 300 "$WINE" msiexec "$@" /qn /l*v "$(to_windows_path "$WORK/$name.log")" >/dev/null 2>&1
}

# 32-bit Windows: the package is refused before anything is written.
if [ "$RUN32" = 1 ]; then
    note "32-bit Windows"
    if new_prefix "$WORK/prefix32" win32 "$WINE32_LOADER" && [ ! -d "$WORK/prefix32/drive_c/windows/syswow64" ]; then
        WINEPREFIX=$WORK/prefix32 timeout 300 "$WINE32_LOADER" msiexec /i "$(to_windows_path "$SIM_MSI")" /qn \
            >/dev/null 2>&1
        status=$?
        # ERROR_INSTALL_PLATFORM_UNSUPPORTED (1633) "not supported by this processor type",
        # as the exit status of a Unix process sees it (its low 8 bits).
        if [ "$status" = $((1633 & 255)) ]; then
            pass "32-bit Windows: the installation is refused (not supported by this processor type)"
        else
            fail "32-bit Windows: msiexec exit status $status, expected $((1633 & 255)) (1633)"
        fi
        WINEPREFIX=$WORK/prefix32 "$WINESERVER" -w
        leftovers=$(find "$WORK/prefix32/drive_c" -iname 'Nx*2650*' -o -iname 'BRIXEN*' -o -iname 'Readme_EN.htm' | head -n 5)
        if [ -z "$leftovers" ] && ! grep -qi 'NXKY0650\|6B3E91C4-52D7' "$WORK/prefix32/system.reg"; then
            pass "32-bit Windows: no file or key of the package left"
        else
            fail "32-bit Windows: left behind: $leftovers"
        fi
        WINEPREFIX=$WORK/prefix32 "$WINESERVER" -k >/dev/null 2>&1
        rm -rf "$WORK/prefix32"
    else
        fail "32-bit Windows: no 32-bit prefix could be made"
    fi
else
    skip32 "the refusal on 32-bit Windows"
fi

note "creating the Wine prefix"
export WINEPREFIX=$WORK/prefix
export WINEARCH=win64
if new_prefix "$WINEPREFIX" win64 "$WINE"; then
    pass "Wine prefix created"
else
    fail "wineboot failed"
    finish
fi
DRIVE_C=$WINEPREFIX/drive_c

# A display for the settings program's dialog (Xvfb: no window manager, WINE.md).
if [ "$REAL_SETTINGS" = 1 ]; then
    for number in $(seq 120 160); do
        [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] && continue
        Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
        DISPLAY_PID=$!
        for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.05; done
        export DISPLAY=":$number"
        break
    done
else
    unset DISPLAY
fi

# The snapshot the uninstallation is compared with: every path under drive_c, every key.
snapshot() {  # name
    "$WINESERVER" -w
    (cd "$DRIVE_C" && find . | sort) >"$WORK/$1.files"
    local hive
    for hive in system user; do
        grep '^\[' "$WINEPREFIX/$hive.reg" | sed 's/\] [0-9]*$/]/' | sort >"$WORK/$1.$hive.keys"
    done
}
snapshot before

# ---- registry and file checks ----------------------------------------------------------------

reg_value() {  # view, key, name ("(default)" = the unnamed value): prints the REG_SZ data
    local args=(reg query "$2")
    if [ "$3" = "(default)" ]; then args+=(/ve); else args+=(/v "$3"); fi
    "$WINE" "${args[@]}" "/reg:$1" 2>/dev/null </dev/null | tr -d '\r' |
        sed -n 's/^ *\(([Dd]efault)\|[^ ].*[^ ]\|[^ ]\) \{2,\}REG_SZ \{2,\}\(.*\)$/\2/p' | head -n 1
}
reg_key_exists() { "$WINE" reg query "$2" "/reg:$1" >/dev/null 2>&1 </dev/null; }
# A value as expected, read again for a bounded time when the first reading differs: under
# load, reg.exe has been seen to print a value as missing right after msiexec wrote it (the
# note shows what it printed, so that a late writer would show up).
expect_value() {  # view, key, name, data: prints the value finally read
    local got i raw
    got=$(reg_value "$1" "$2" "$3")
    [ "$got" = "$4" ] && { echo "$got"; return; }
    raw=$("$WINE" reg query "$2" "/reg:$1" 2>&1 </dev/null | tr -d '\r' | tr '\n' '|')
    for i in $(seq 1 50); do
        sleep 0.2
        got=$(reg_value "$1" "$2" "$3")
        [ "$got" = "$4" ] && break
    done
    echo "NOTE: $2 $3 read as missing or other, then '$got' after $i reading(s); the key then: $raw" >&2
    echo "$got"
}

START_MENU=""
unix_path() {  # folder, path in it
    local base
    case $1 in
        system64) base=$DRIVE_C/windows/system32 ;;
        system32) base=$DRIVE_C/windows/syswow64 ;;
        package) base="$DRIVE_C/Program Files/BRIXEN" ;;
        startmenu) base=$START_MENU ;;
    esac
    echo "$base/${2//\\//}"
}

# What the installation's log says the Start menu's programs folder is (Wine keeps even an
# all-users package's shortcuts in the user's own folder).
start_menu_of() {  # log name
    local folder
    folder=$(tr -d '\r\0' <"$WORK/$1.log" | sed -n 's/^Property(S): ProgramMenuFolder = \(.*\)$/\1/p' | tail -n 1)
    folder=${folder%\\}
    folder=${folder#C:\\}
    echo "$DRIVE_C/${folder//\\//}"
}

expect_installed() {  # label, sim (0|1)
    local label=$1 sim=$2 folder path view key name data got missing=0 wrong=""
    while IFS='|' read -r folder path; do
        [ -f "$(unix_path "$folder" "$path")" ] || { missing=$((missing + 1)); wrong="$wrong [$folder\\$path]"; }
    done < <(entries file "$sim")
    if [ "$missing" = 0 ]; then
        pass "$label: every file of the list is installed ($(entries file "$sim" | wc -l))"
    else
        fail "$label: $missing file(s) missing:$wrong"
    fi
    wrong=""
    while IFS='|' read -r view key name data; do
        got=$(expect_value "$view" "$key" "$name" "$data")
        [ "$got" = "$data" ] || wrong="$wrong [view $view $key $name = '$got', expected '$data']"
    done < <(entries value "$sim"; entries registration "$sim")
    if [ -z "$wrong" ]; then
        pass "$label: every value and registration of the list, in both registry views ($( (entries value "$sim"; entries registration "$sim") | wc -l))"
    else
        fail "$label: values differ:$wrong"
    fi
}

expect_removed() {  # label
    local label=$1 folder path view key name data left=""
    while IFS='|' read -r folder path; do
        [ -e "$(unix_path "$folder" "$path")" ] && left="$left [$folder\\$path]"
    done < <(entries file 1)
    [ -d "$DRIVE_C/Program Files/BRIXEN" ] && left="$left [Program Files\\BRIXEN]"
    while IFS='|' read -r view key name data; do
        if [ "$name" = "(default)" ]; then
            reg_key_exists "$view" "$key" && left="$left [view $view $key]"
        elif [ -n "$(reg_value "$view" "$key" "$name")" ]; then
            left="$left [view $view $key $name]"
        fi
    done < <(entries value 1; entries registration 1)
    for key in 'HKCR\CLSID\{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}' 'HKLM\SOFTWARE\ASIO\BRIXEN'; do
        for view in 64 32; do reg_key_exists "$view" "$key" && left="$left [view $view $key]"; done
    done
    if [ -z "$left" ]; then
        pass "$label: no file, value or registration of the list is left"
    else
        fail "$label: left behind:$left"
    fi
    while IFS='|' read -r view key; do
        check "$label: $key stays in registry view $view" reg_key_exists "$view" "$key"
    done < <(entries keep 0)
}

# One package of ours in the system's list of installed programs.
installed_packages() {
    "$WINE" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:64 2>/dev/null |
        tr -d '\r' | grep -c 'DisplayName *REG_SZ *BRIXEN Driver Package'
}

expect_same_file() {  # label, installed file, built file
    if cmp -s "$2" "$3"; then pass "$1"; else fail "$1: $2 differs from $3"; fi
}

# ---- hosts -----------------------------------------------------------------------------------

# A host runs from a folder of its own, in $WORK: the programs WinExec starts can only come
# from where the package placed them.
host() {  # bits (64|32), log name, asiohost options...
    local bits=$1 name=$2 dir loader=$WINE
    shift 2
    dir=$SIM64
    [ "$bits" = 32 ] && { dir=$SIM32; loader=$WINE32_LOADER; }
    mkdir -p "$WORK/host$bits"
    # Never over a copy a running host executes from (a session host runs while others
    # start): truncating its image file under it can crash it.
    cp -n "$dir/tools/asiohost/asiohost.exe" "$WORK/host$bits/"
    (cd "$WORK" && timeout 300 "$loader" "$WORK/host$bits/asiohost.exe" "$@" >"$WORK/$name.log" 2>&1)
}
log_has() { tr -d '\r' <"$WORK/$1.log" | grep -qE -- "$2"; }
expect_log() {  # label, log name, extended regular expression
    if log_has "$2" "$3"; then
        pass "$1"
    else
        fail "$1: no '$3' in $2.log:"
        tr -d '\r' <"$WORK/$2.log" | tail -n 15 | sed 's/^/    /'
    fi
}

# The stand-in settings program and the document viewer record their command lines here.
STANDIN_LOG=$WORK/started.log
export NX_STANDIN_LOG
NX_STANDIN_LOG=$(to_windows_path "$STANDIN_LOG")
wait_for_line() {  # extended regular expression, timeout in tenths of a second
    local i
    for i in $(seq 1 "$2"); do
        [ -f "$STANDIN_LOG" ] && tr -d '\r' <"$STANDIN_LOG" | grep -qE -- "$1" && return 0
        sleep 0.1
    done
    return 1
}

# The document viewer: the shell's "open" verb for .htm documents starts the recorder.
VIEWER='C:\nxtest\nx_open_probe.exe'
mkdir -p "$DRIVE_C/nxtest"
cp "$SIM64/tests/wine/Nxsp2650.exe" "$DRIVE_C/nxtest/nx_open_probe.exe"
cp "$SIM64/tests/package/nx_window_probe.exe" "$SIM64/tests/settings/wine/nx_dialog_control.exe" \
    "$SIM64/tools/nxsim/nxsim.exe" "$DRIVE_C/nxtest/"
"$WINE" reg add 'HKCR\.htm' /ve /d htmlfile /f /reg:64 >/dev/null 2>&1
"$WINE" reg add 'HKCR\htmlfile\shell\open\command' /ve /d "\"$VIEWER\" \"%1\"" /f /reg:64 >/dev/null 2>&1
# Notepad (the window put in front of the dialog) keeps its settings in a key of its own.
"$WINE" reg add 'HKCU\Software\Microsoft\Notepad' /f >/dev/null 2>&1
snapshot before  # the viewer and Notepad's key belong to the machine, not to the package
probe() { "$WINE" "$DRIVE_C/nxtest/nx_window_probe.exe" "$@" 2>/dev/null | tr -d '\r'; }
# A control of the dialog shows what is expected: the program fills and refreshes its
# controls on its own time, so the reading waits for it (bounded) and the label shows the last.
expect_shown() {  # label, text|selected|enabled, control id, expected
    local seen
    if seen=$(set -o pipefail; probe "$2" "$TITLE" "$3" "$4" 30000); then
        pass "$1: '$seen'"
    else
        fail "$1: '$seen', expected '$4'"
    fi
}
# Acts on the settings dialog as a user does (slider, Apply), waiting for what it causes.
dialog_control() { timeout 120 "$WINE" "$DRIVE_C/nxtest/nx_dialog_control.exe" "$@" 2>&1 | tr -d '\r'; }
# The simulated device as every process of the prefix sees it (the machine's NXKD_SIM).
nxsim() { timeout 60 "$WINE" "$DRIVE_C/nxtest/nxsim.exe" "$@" 2>&1 | tr -d '\r'; }
wait_nxsim() {  # seconds, extended regular expression, nxsim arguments...
    local deadline=$(($(date +%s) + $1)) pattern=$2
    shift 2
    until nxsim "$@" | grep -qE -- "$pattern"; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}
set_running_rate() { nxsim running-rate 1 "$1" >/dev/null && wait_nxsim 30 "running $1 Hz" show 1; }

# ---- the device package ------------------------------------------------------------------------

note "installing the device package"
if msiexec install-device /i "$(to_windows_path "$DEVICE_MSI")"; then
    pass "device package installed silently"
else
    fail "device package: msiexec /i /qn failed (exit $?)"
fi
START_MENU=$(start_menu_of install-device)
expect_installed "device package" 0
check "device package: one BRIXEN package installed" [ "$(installed_packages)" = 1 ]
expect_same_file "device package: Nxqe2650.dll is the device build's" "$DRIVE_C/windows/system32/Nxqe2650.dll" "$BUILD_ROOT/win64/asio/Nxqe2650.dll"
host 64 device-host --no-stream
expect_log "device package: a 64-bit host finds BRIXEN through HKLM\\SOFTWARE\\ASIO (no device)" device-host \
    'init +ASIOFalse \(no device\)'

# ---- the simulator-backed package, over the device package -------------------------------------------

note "installing the simulator-backed package over it"
if msiexec install-sim /i "$(to_windows_path "$SIM_MSI")"; then
    pass "simulator-backed package installed silently over the device package"
else
    fail "simulator-backed package: msiexec /i /qn failed (exit $?)"
fi
expect_installed "simulator-backed package" 1
check "after the installation over an existing one: one BRIXEN package installed" [ "$(installed_packages)" = 1 ]
expect_same_file "Nxqe2650.dll is the simulator-backed build's" "$DRIVE_C/windows/system32/Nxqe2650.dll" "$SIM64/asio/Nxqe2650.dll"
expect_same_file "Nxqf2650.dll is the simulator-backed build's" "$DRIVE_C/windows/syswow64/Nxqf2650.dll" "$SIM32/asio/Nxqf2650.dll"
for document in "$REPO"/settings/resources/readme/Readme_*.htm; do
    cmp -s "$document" "$DRIVE_C/Program Files/BRIXEN/Readme/$(basename "$document")" || fail "$(basename "$document") differs from the repository's"
done

STREAM=(--seconds 3 --buffer 1024 --loopback --allow-dropouts "$DROPOUTS")

# The dialog of the installed settings program, opened by the 64-bit host's controlPanel:
# what it shows, the README button; beside a second host that streams (without a budget:
# the loopback check is the first host's): the frequency and buffer size of that host's
# ASIO status, a second controlPanel, a level applied that reaches the host.
settings_dialog_steps() {
    local shown
    shown=$(probe wait "$TITLE" 30000)
    if [ "${shown#window}" = "$shown" ]; then
        fail "the settings program's dialog did not appear: $shown"
        return
    fi
    pass "controlPanel: the settings program's dialog appears ($TITLE)"
    dialog_content_steps
    rm -f "$WORK/session.done" "$WORK/session.reopen"
    REQUESTS64=$WORK/requests64.log
    NXKD_SIM_LOG=$(to_windows_path "$REQUESTS64") host 64 session64 --seconds 180 --buffer 1024 --allow-dropouts 100 \
        --until "$(to_windows_path "$WORK/session.done")" --reopen-on "$(to_windows_path "$WORK/session.reopen")" &
    local session_pid=$!
    check "a second 64-bit host streams: its ASIO status says 48000 Hz" \
        wait_nxsim 60 'ASIO status 1 device\(s\) at 48000 Hz' status 1
    second_control_panel_steps "${shown#window }"
    level_steps
    touch "$WORK/session.done"
    wait "$session_pid"
    local first second
    first=$(output_latency session64 1)
    second=$(output_latency session64 2)
    check "the host's output latency at its next createBuffers follows level 9 ($first -> $second frames)" \
        [ "${second:-0}" -gt "${first:-99999}" ]
}

# What the dialog shows of the package and of the host's device; its README button.
dialog_content_steps() {
    expect_shown "version line shows the package's version" text 1033 "BRIXEN Driver $NX_PACKAGE_VERSION"
    expect_shown "copyright line shows the package's" text 1032 "$NX_PACKAGE_COPYRIGHT"
    expect_shown "the dialog shows the host's device" selected 1136 BRIXEN
    expect_shown "the dialog shows the device's frequency" selected 1130 " 48000 Hz"
    expect_shown "the README button is enabled" enabled 1035 1
    probe click "$TITLE" 1035 >/dev/null
    if wait_for_line 'nx_open_probe\.exe.*C:\\Program Files\\BRIXEN\\Readme\\Readme_EN\.htm' 150; then
        pass "the README button opens C:\\Program Files\\BRIXEN\\Readme\\Readme_EN.htm"
    else
        fail "the README button opened no installed document: $(tail -n 1 "$STANDIN_LOG" 2>/dev/null)"
    fi
}

settings_processes() {  # how many settings programs run in this prefix
    local pid count=0
    for pid in $(pgrep -f 'Nxsp2650\.exe'); do
        { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && count=$((count + 1))
    done
    echo "$count"
}
settings_running() { [ "$(settings_processes)" != 0 ]; }
wait_settings_processes() {  # count, timeout in tenths of a second
    local i
    for i in $(seq 1 "$2"); do
        [ "$(settings_processes)" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

second_control_panel_steps() {  # the dialog's window handle
    local front
    # Another window in front, then a second controlPanel: the same dialog comes back.
    "$WINE" notepad >/dev/null 2>&1 &
    probe wait "Untitled - Notepad" 30000 >/dev/null
    host 64 control-panel-again --no-stream --control-panel
    expect_log "a second controlPanel returns ASE_OK" control-panel-again 'controlPanel returned ASE_OK'
    front=$(probe foreground "$TITLE" 15000)
    check "a second controlPanel brings the same dialog to the front ($front, first $1)" [ "$front" = "foreground $1" ]
    check "a second controlPanel shows no second dialog" [ "$(probe count "$TITLE")" = 1 ]
    check "the second settings program has ended; one runs" wait_settings_processes 1 150
    probe close "Untitled - Notepad" >/dev/null
}

# The level applied in the dialog reaches the host at its next createBuffers: the host
# starts over as after a reset request (a new driver object, its buffers) on a sign.
level_steps() {
    local out
    # The unit itself now reports another frequency: the buffer size the dialog shows for
    # the level then can only come from the host's ASIO status.
    check "the device reports running at 44100 Hz" set_running_rate 44100
    out=$(dialog_control apply-level 9)
    echo "$out" | sed 's/^/    /'
    check "the dialog shows level 9 at the host's 48000 Hz (its ASIO status) and applies it" \
        grep -qx 'level 9:  2048 samples ( 48000 Hz)' <<<"$out"
    check "the device holds level 9" wait_nxsim 30 'latency level 9,' show 1
    check "the device reports running at 48000 Hz again" set_running_rate 48000
    # The new session has begun once the host sends start requests again (a start sends
    # more than one); only then may the host be told to end.
    local starts
    starts=$(requests_of 0x22211C)
    touch "$WORK/session.reopen"
    check "the host starts over with a new driver object and streams" wait_requests 0x22211C $((starts + 1)) 600
}
requests_of() { tr -d '\r' <"$REQUESTS64" 2>/dev/null | grep -c " $1 .* ok$"; }  # request code
wait_requests() {  # request code, count, timeout in tenths of a second
    local i
    for i in $(seq 1 "$3"); do
        [ "$(requests_of "$1")" -ge "$2" ] && return 0
        sleep 0.1
    done
    return 1
}

# Close, once the host has let go of the device (Close asks the devices whether they are
# busy and says so in a message box while a host streams).
close_settings() {  # label
    probe click "$TITLE" 1 >/dev/null
    if wait_settings_processes 0 150; then
        pass "$1: Close ends the settings program"
    else
        fail "$1: the settings program does not end after Close"
    fi
}

# The output latency a session of a host's log reported.
output_latency() {  # log name, session number
    tr -d '\r' <"$WORK/$1.log" | grep 'latencies while streaming' | sed -n "$2p" | sed -E 's/.*output ([0-9]+) frames.*/\1/'
}

note "64-bit host"
host 64 stream64 "${STREAM[@]}" --control-panel
if [ "$REAL_SETTINGS" = 1 ]; then
    settings_dialog_steps
    close_settings "64-bit host"
else
    skip "the settings program's dialog: $SIM64 has no settings program yet (the stand-in records how it was started)"
fi
expect_log "64-bit host finds BRIXEN through HKLM\\SOFTWARE\\ASIO" stream64 '^Driver CLSID \{6B3E91C4-52D7-4a0f-9E21-C5A8D04F7B36\}'
expect_log "64-bit host streams through the installed driver, every sample verified" stream64 \
    'samples verified on 2 channel\(s\), 0 mismatched'
expect_log "64-bit host: the checks pass" stream64 '^Result: PASS'
expect_log "64-bit host: controlPanel returns ASE_OK" stream64 '^controlPanel returned ASE_OK'
if [ "$REAL_SETTINGS" = 0 ]; then
    if wait_for_line '^Nxsp2650\.exe DrvConfig 0$' 150; then
        pass "64-bit controlPanel starts the installed settings program as 'Nxsp2650.exe DrvConfig 0'"
    else
        fail "64-bit controlPanel: the installed settings program did not start"
    fi
fi

note "32-bit host"
if [ "$RUN32" = 1 ]; then
    : >"$STANDIN_LOG"
    host 32 stream32 "${STREAM[@]}" --control-panel
    if [ "$REAL_SETTINGS" = 1 ]; then
        if probe wait "$TITLE" 30000 | grep -q '^window'; then
            pass "32-bit controlPanel (through Nxlh2650.dat) opens the installed settings program"
        else
            fail "32-bit controlPanel: the settings program's dialog did not appear"
        fi
        close_settings "32-bit host"
    fi
    expect_log "32-bit host finds BRIXEN through HKLM\\SOFTWARE\\ASIO" stream32 '^Driver CLSID \{6B3E91C4-52D7-4a0f-9E21-C5A8D04F7B36\}'
    expect_log "32-bit host streams through the installed driver, every sample verified" stream32 \
        'samples verified on 2 channel\(s\), 0 mismatched'
    expect_log "32-bit host: the checks pass" stream32 '^Result: PASS'
    expect_log "32-bit host: controlPanel returns ASE_OK" stream32 '^controlPanel returned ASE_OK'
    if [ "$REAL_SETTINGS" = 1 ]; then
        :
    elif wait_for_line '^Nxsp2650\.exe DrvConfig 0$' 150; then
        pass "32-bit controlPanel starts the installed settings program through Nxlh2650.dat"
    else
        fail "32-bit controlPanel: the installed settings program did not start"
    fi
else
    skip32 "the 32-bit host against the installed package"
fi

# ---- the same package again, then the uninstallation ----------------------------------------------

note "installing the same package again"
if msiexec reinstall /i "$(to_windows_path "$SIM_MSI")"; then
    pass "the same package installs again silently"
else
    fail "the same package again: msiexec /i /qn failed (exit $?)"
fi
check "after installing it again: one BRIXEN package installed" [ "$(installed_packages)" = 1 ]
expect_installed "after installing it again" 1
host 64 again64 --no-stream
expect_log "after installing it again: a 64-bit host finds the device" again64 'init +ASIOTrue'

note "uninstalling"
if msiexec uninstall /x "$(to_windows_path "$SIM_MSI")"; then
    pass "uninstalled silently"
else
    fail "msiexec /x /qn failed (exit $?)"
fi
expect_removed "after the uninstallation"
check "after the uninstallation: no BRIXEN package installed" [ "$(installed_packages)" = 0 ]
snapshot after
# Windows Installer keeps its (then empty) cache folder and containers; Wine may drop a
# hardware key of its own between two snapshots: only what was added counts.
added_files=$(comm -13 "$WORK/before.files" "$WORK/after.files" | grep -v '^\./windows/Installer$')
if [ -z "$added_files" ]; then
    pass "after the uninstallation: no file or folder left under drive_c"
else
    fail "after the uninstallation, left under drive_c: $(echo "$added_files" | head -n 10 | tr '\n' ' ')"
fi
added_keys=$(for hive in system user; do comm -13 "$WORK/before.$hive.keys" "$WORK/after.$hive.keys"; done |
    grep -v -E '^\[Software\\\\(Wow6432Node\\\\)?ASIO\]$|\\\\Installer\\\\(Features|Products|UpgradeCodes|UserData\\\\S-1-5-18\\\\(Components|Products))\]$')
if [ -z "$added_keys" ]; then
    pass "after the uninstallation: no registry key left but HKLM\\SOFTWARE\\ASIO and the Windows Installer's containers"
else
    fail "after the uninstallation, keys left: $(echo "$added_keys" | head -n 10 | tr '\n' ' ')"
fi
host 64 gone64 --no-stream
expect_log "after the uninstallation: a 64-bit host no longer finds the driver" gone64 'HKLM\\SOFTWARE\\ASIO\\BRIXEN is missing'
if [ "$RUN32" = 1 ]; then
    host 32 gone32 --no-stream
    expect_log "after the uninstallation: a 32-bit host no longer finds the driver" gone32 'HKLM\\SOFTWARE\\ASIO\\BRIXEN is missing'
fi

"$WINESERVER" -k >/dev/null 2>&1
finish
