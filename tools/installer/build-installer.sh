#!/usr/bin/env bash
# Builds the BRIXEN driver package for 64-bit Windows, a Windows Installer package (.msi),
# with wixl (msitools) from tools/installer/brixen.wxs.
#
#   tools/installer/build-installer.sh [--sim] [--no-build] [--build-root DIR] [--out FILE]
#
#   --sim          the simulator-backed package: the win64-sim and win32-sim builds, with the
#                  device file tools/asiohost/brixen-default.sim as the simulated device (for
#                  the tests, and for trying the package without the hardware)
#   --no-build     take the binaries as the build folders hold them
#   --build-root   where the presets' build folders are (default <repo>/build)
#   --out          the package file (default <build root>/installer/BRIXEN-<version>[-sim].msi)
#
# The binaries: Nxqe2650.dll and Nxsp2650.exe from the win64[-sim] build, Nxqf2650.dll and
# Nxlh2650.dat from the win32[-sim] build; the README documents from settings/resources/readme.
# Prints the package's path on its last line.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
HERE=$REPO/tools/installer
BUILD_ROOT=$REPO/build
SIM=0
BUILD=1
OUT=""
while (($#)); do
    case $1 in
        --sim) SIM=1 ;;
        --no-build) BUILD=0 ;;
        --build-root) BUILD_ROOT=$(cd "$2" && pwd); shift ;;
        --out) OUT=$2; shift ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "build-installer.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

command -v wixl >/dev/null || { echo "build-installer.sh: wixl is missing (tools/install-deps.sh --with-wine)" >&2; exit 1; }
# shellcheck source=package-info
. "$HERE/package-info"

suffix=""
[ "$SIM" = 1 ] && suffix="-sim"
dir64=$BUILD_ROOT/win64$suffix
dir32=$BUILD_ROOT/win32$suffix
[ -n "$OUT" ] || OUT=$BUILD_ROOT/installer/BRIXEN-$NX_PACKAGE_VERSION$suffix.msi
case $OUT in /*) ;; *) OUT=$PWD/$OUT ;; esac

# The settings program of the cross build (CMake target Nxsp2650); a build tree that does not
# have it yet gets the Wine suite's stand-in, which only records how it was started.
has_settings_program() { grep -q '^build settings/Nxsp2650\.exe:' "$1/build.ninja" 2>/dev/null; }

if [ "$BUILD" = 1 ]; then
    for preset in "win64$suffix" "win32$suffix"; do
        [ -f "$BUILD_ROOT/$preset/build.ninja" ] ||
            cmake -S "$REPO" -B "$BUILD_ROOT/$preset" --preset "$preset" >&2
    done
    settings_target=nx_standin_settings
    has_settings_program "$dir64" && settings_target=Nxsp2650
    cmake --build "$dir64" -j 2 --target Nxqe2650 "$settings_target" >&2
    cmake --build "$dir32" -j 2 --target Nxqf2650 nx_launcher >&2
fi

settings=$dir64/settings/Nxsp2650.exe
if [ ! -f "$settings" ]; then
    settings=$dir64/tests/wine/Nxsp2650.exe
    echo "build-installer.sh: NOTE: $dir64 has no settings program; packaging the test stand-in" >&2
fi

# The package's files under the names brixen.wxs gives them.
stage=$(mktemp -d "${TMPDIR:-/tmp}/brixen-installer.XXXXXX")
trap 'rm -rf "$stage"' EXIT
place() {  # source, name in the stage
    [ -f "$1" ] || { echo "build-installer.sh: $1 is missing (build without --no-build)" >&2; exit 1; }
    mkdir -p "$stage/$(dirname "$2")"
    cp "$1" "$stage/$2"
}
place "$dir64/asio/Nxqe2650.dll" Nxqe2650.dll
place "$settings" Nxsp2650.exe
place "$dir32/asio/Nxqf2650.dll" Nxqf2650.dll
place "$dir32/tools/launcher/Nxlh2650.dat" Nxlh2650.dat
for document in "$REPO"/settings/resources/readme/Readme_{EN,DE,ES,FR,IT,NL,PT,JP}.htm; do
    place "$document" "Readme/$(basename "$document")"
done
simulated=no
flavour=""
if [ "$SIM" = 1 ]; then
    place "$REPO/tools/asiohost/brixen-default.sim" brixen.sim
    simulated=yes
    flavour=" (simulated device)"
fi

mkdir -p "$(dirname "$OUT")"
(cd "$stage" && wixl -a x64 -o "$OUT" \
    -D "Version=$NX_PACKAGE_VERSION" -D "Copyright=$NX_PACKAGE_COPYRIGHT" \
    -D "Simulated=$simulated" -D "Flavour=$flavour" "$HERE/brixen.wxs")

# wixl knows only Execute="deferred": the actions brixen.wxs marks Execute="rollback" (named
# ...Rollback) come out as immediate ones, which would run during every installation and
# never on a failure. Give them the in-script and rollback bits.
command -v msibuild >/dev/null || { echo "build-installer.sh: msibuild is missing (msitools)" >&2; exit 1; }
readonly kInScriptRollback=$((0x400 | 0x100))
while IFS=$'\t' read -r action type _; do
    [ $((type & kInScriptRollback)) = "$kInScriptRollback" ] && continue
    msibuild "$OUT" -q "UPDATE CustomAction SET Type = $((type | kInScriptRollback)) WHERE Action = '$action'"
done < <(msiinfo export "$OUT" CustomAction | tail -n +4 | awk -F'\t' '$1 ~ /Rollback$/')
echo "$OUT"
