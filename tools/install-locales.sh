#!/usr/bin/env bash
# Generates the glibc locales the settings program's language checks run in (Wine takes
# its interface language from the locale, and ignores a LANG whose locale does not exist).
# Idempotent: generates only what `locale -a` lacks.
set -euo pipefail

LOCALES=(en_US en_GB ja_JP de_DE de_AT de_CH es_ES es_MX fr_FR fr_CA fr_CH it_IT it_CH nl_NL nl_BE pt_PT pt_BR sv_SE)

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

have=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z')
missing=()
for name in "${LOCALES[@]}"; do
  lower=$(echo "$name" | tr 'A-Z' 'a-z')
  grep -qx "$lower.utf8" <<<"$have" || missing+=("$name")
done
((${#missing[@]})) || exit 0

if ! dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q 'install ok installed'; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends locales
fi
echo "generating locales: ${missing[*]}"
for name in "${missing[@]}"; do
  line="$name.UTF-8 UTF-8"
  if grep -q "^# *$line\$" /etc/locale.gen; then
    $SUDO sed -i "s/^# *$line\$/$line/" /etc/locale.gen
  elif ! grep -qx "$line" /etc/locale.gen; then
    echo "$line" | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
done
$SUDO locale-gen >/dev/null
