#!/usr/bin/env bash
# Makes the updater's signature fixtures again with Debian's minisign: two test key pairs
# (without passwords; they sign nothing but these fixtures), small installer payloads of each
# format, and their signatures (prehashed by default, legacy where the name says so).
# usage: make-fixtures.sh [FOLDER]   (default: this script's folder)
set -euo pipefail
dir=${1:-$(dirname "$0")}
cd "$dir"
rm -f test.pub test.key other.pub other.key ./*.minisig
minisign -G -W -p test.pub -s test.key >/dev/null
minisign -G -W -p other.pub -s other.key >/dev/null

printf 'MZ\x90\x00 pordavix test installer (exe)\n' >installer.exe
printf '\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1 pordavix test installer (msi)\n' >installer.msi
printf 'not an installer at all\n' >not-installer.bin
# A text-only installer, for servers that are scripted with JSON text.
printf 'MZ pordavix test installer (text only)\n' >installer-text.exe
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bundle"
printf 'read me\n' >"$tmp/bundle/README.txt"
cp installer.exe "$tmp/bundle/Pordavix_0.2.0_x64-setup.exe"
rm -f installer.zip
(cd "$tmp/bundle" && /usr/bin/python3 -c '
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write("README.txt")
    z.write("Pordavix_0.2.0_x64-setup.exe")
' "$OLDPWD/installer.zip")

sign() { minisign -S -s "$1" -m "$2" -x "$3" -t "$4" "${@:5}" >/dev/null; }
for f in installer.exe installer.msi installer.zip not-installer.bin; do
  sign test.key "$f" "$f.minisig" "timestamp:1700000000	file:$f	prehashed"
done
sign test.key installer.exe installer.exe.legacy.minisig "timestamp:1700000000	file:installer.exe	legacy" -l
sign other.key installer.exe installer.exe.other.minisig "timestamp:1700000000	file:installer.exe	other key"
# A trusted comment that names no file, as older releases were signed.
sign test.key installer.exe installer.exe.unnamed.minisig "timestamp:1700000000	release 0.2.0"
# Releases named with their versions and signed the default way (minisign's own trusted comment,
# "timestamp:<n>	file:<name>	hashed"), as a release is published: the text-only installer, an
# older release's installer, the other package formats, and a signed file that is no installer.
cp installer-text.exe Pordavix_0.2.0_x64-setup.exe
cp installer.exe Pordavix_0.1.7_x64-setup.exe
cp installer.msi Pordavix_0.2.0_x64_en-US.msi
cp installer.zip Pordavix_0.3.0_x64-setup.nsis.zip
cp not-installer.bin Pordavix_0.2.0_x64-notes.txt
for f in Pordavix_0.2.0_x64-setup.exe Pordavix_0.1.7_x64-setup.exe Pordavix_0.2.0_x64_en-US.msi \
  Pordavix_0.3.0_x64-setup.nsis.zip Pordavix_0.2.0_x64-notes.txt; do
  minisign -S -s test.key -m "$f" >/dev/null
done
