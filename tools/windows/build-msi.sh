#!/usr/bin/env bash
# Builds the Windows installer of vkt with wixl and msibuild (Debian's msitools):
#   build-msi.sh VERSION FOLDER OUTPUT.msi
# FOLDER holds vkt.exe, README.md, THIRD-PARTY-LICENSES.txt and vkt-completion.ps1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
version=$1
files=$2
out=$(realpath -m "$3")

rm -f "$out"
# wixl finds the files relative to its working directory.
(cd "$files" && wixl -a x64 -D Version="$version" -o "$out" "$here/vkt.wxs")

# What wixl cannot express, added to its tables:
# - The install folder at the end of the system PATH: "=" sets it on install, "-" takes it out on
#   uninstall, "*" makes it system-wide, "[~];" keeps the value before it. wixl has no
#   Environment element, so the table and its two standard actions are added here.
# - A same-version package replaces the installed one (a repair) instead of installing beside it:
#   the upgrade row's maximum version becomes inclusive (0x200), which wixl's MajorUpgrade leaves
#   out.
idt=$(mktemp -d)
trap 'rm -rf "$idt"' EXIT
printf '%s\t%s\t%s\t%s\r\n' \
  Environment Name Value Component_ \
  s72 l255 L255 s72 \
  Environment Environment '' '' \
  PathEntry '=-*PATH' '[~];[INSTALLDIR]' Files |
  sed 's/\t*\r$/\r/' >"$idt/Environment.idt"
msibuild "$out" -i "$idt/Environment.idt"
msibuild "$out" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$out" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
# msibuild has no UPDATE: the table goes out and back in.
msiinfo export "$out" Upgrade |
  awk -F'\t' -v OFS='\t' '$7 ~ /^WIX_UPGRADE_DETECTED\r?$/ { $5 = 513 } 1' \
  >"$idt/Upgrade.idt"
grep -q '	513	' "$idt/Upgrade.idt"
msibuild "$out" -i "$idt/Upgrade.idt"
