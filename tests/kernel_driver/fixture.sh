# The kernel-mode test driver in a Wine prefix: sourced by the tests that run the device
# builds against it. Needs WINE, WINESERVER and WINEPREFIX set, the wineserver kept alive
# (wineserver -p: the driver lives in winedevice.exe, which ends with the wineserver), and
# pass/fail from the caller.
#
#   fixture_install SYS_FILE            copies Nxkd2650.sys and creates its kernel service
#   fixture_configure CONFIG LOG        the service key's Parameters: the NXKD_SIM file and the
#                                       request log (Windows paths; LOG may be empty)
#   fixture_start                       starts the service; waits for the driver's start line
#   fixture_stop                        stops it (the driver unloads)
#   fixture_alive                       the winedevice.exe that holds the driver still runs
#   fixture_wait SECONDS COMMAND...     runs COMMAND until it succeeds: 0; 1 at the limit;
#                                       2 at once when winedevice.exe is gone
#   fixture_gone_message                what to print when it is gone
#
# An unhandled fault in a Wine kernel driver ends winedevice.exe and every device with it,
# while the service manager still says RUNNING: the tests look at the process itself.

FIXTURE_SERVICE=Nxkd2650
FIXTURE_UNIX_PID=""
FIXTURE_LOG=""   # the driver's own log (Unix path), set by fixture_configure

fixture_install() {  # .sys file
    local drivers=$WINEPREFIX/drive_c/windows/system32/drivers
    mkdir -p "$drivers"
    cp "$1" "$drivers/$FIXTURE_SERVICE.sys" || return 1
    "$WINE" sc create "$FIXTURE_SERVICE" type= kernel start= demand \
        binPath= "C:\\windows\\system32\\drivers\\$FIXTURE_SERVICE.sys" >/dev/null 2>&1
}

fixture_configure() {  # NXKD_SIM file (Windows path), request log (Windows path or "")
    local key="HKLM\\System\\CurrentControlSet\\Services\\$FIXTURE_SERVICE\\Parameters"
    FIXTURE_LOG=${FIXTURE_LOG:-$(mktemp /tmp/nxkd-fixture.XXXXXX.log)}
    "$WINE" reg add "$key" /v SimConfig /t REG_SZ /d "$1" /f /reg:64 >/dev/null 2>&1 || return 1
    "$WINE" reg add "$key" /v SimLog /t REG_SZ /d "$2" /f /reg:64 >/dev/null 2>&1 || return 1
    "$WINE" reg add "$key" /v FixtureLog /t REG_SZ /d "Z:${FIXTURE_LOG//\//\\}" /f /reg:64 >/dev/null 2>&1
}

# The Unix process of the winedevice.exe that has the driver's file mapped.
fixture_find_process() {
    local maps pid
    for maps in /proc/[0-9]*/maps; do
        pid=${maps#/proc/}
        pid=${pid%/maps}
        grep -qi "/drivers/$FIXTURE_SERVICE.sys" "$maps" 2>/dev/null || continue
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        echo "$pid"
        return 0
    done
    return 1
}

fixture_alive() {
    [ -n "$FIXTURE_UNIX_PID" ] && [ -d "/proc/$FIXTURE_UNIX_PID" ] &&
        grep -qi "/drivers/$FIXTURE_SERVICE.sys" "/proc/$FIXTURE_UNIX_PID/maps" 2>/dev/null
}

fixture_gone_message() {
    echo "winedevice.exe, which held the test driver, is gone (a fault in the driver ends it and every device object); last lines of its log:"
    tail -n 5 "$FIXTURE_LOG" 2>/dev/null | sed 's/^/    /'
}

fixture_log_count() {  # pattern: lines of the driver's log that match (0 without a log)
    local count
    count=$(grep -c -- "$1" "$FIXTURE_LOG" 2>/dev/null)
    echo "${count:-0}"
}

fixture_start() {
    local starts deadline
    starts=$(fixture_log_count "driver entry done")
    "$WINE" sc start "$FIXTURE_SERVICE" >/dev/null 2>&1
    deadline=$(($(date +%s) + 60))
    until [ "$(fixture_log_count "driver entry done")" -gt "$starts" ]; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.1
    done
    deadline=$(($(date +%s) + 10))
    until FIXTURE_UNIX_PID=$(fixture_find_process); do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}

fixture_stop() {
    local stops deadline
    stops=$(fixture_log_count "^.* stop$")
    "$WINE" sc stop "$FIXTURE_SERVICE" >/dev/null 2>&1
    deadline=$(($(date +%s) + 30))
    until [ "$(fixture_log_count "^.* stop$")" -gt "$stops" ]; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}

fixture_wait() {  # seconds, command...
    local deadline=$(($(date +%s) + $1))
    shift
    while :; do
        "$@" && return 0
        fixture_alive || return 2
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}
