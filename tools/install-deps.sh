#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine. Idempotent: does
# nothing when everything is present. Pass --with-wine for the Windows cross builds and
# Wine (both halves); --with-browser adds Debian's Chromium, which only the Windows demo
# uses (it renders the README page the settings program opens; large, so only there).
set -euo pipefail

wine=0
browser=0
for arg in "$@"; do
  case $arg in
    --with-wine) wine=1 ;;
    --with-browser) browser=1 ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# fonts-wine, fonts-ipafont-gothic: the dialog fonts the content tests measure texts with.
for pkg in cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev python3 \
           fonts-wine fonts-ipafont-gothic; do
  have "$pkg" || need+=("$pkg")
done
if ((wine)); then
  for pkg in g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 xvfb wixl msitools imagemagick; do
    have "$pkg" || need+=("$pkg")
  done
fi

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi
if ((browser)); then
  have chromium || need+=(chromium)
fi
if ((wine)) && ! have wine32:i386; then
  echo "installing: wine32:i386"
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends wine32:i386
fi
if ((wine)); then
  # The settings program's language checks under Wine need the locales of the languages.
  "$(dirname "${BASH_SOURCE[0]}")/install-locales.sh"
fi
