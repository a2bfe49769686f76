#!/usr/bin/env bash
# The Windows packages of vkt:   package.sh EXE LICENSES VERSION OUTDIR
#   OUTDIR/vkt-VERSION-windows-x86_64.zip   a folder of that name with vkt.exe (stripped),
#                                           README.md, THIRD-PARTY-LICENSES.txt, vkt-completion.ps1
#   OUTDIR/vkt-VERSION-x64.msi              the installer of the same files (build-msi.sh)
# LICENSES is the folder of license texts of the libraries linked into the exe, one NAME.txt each.
# With SIGN_PFX (a PKCS#12 file with the code-signing key and certificate) and SIGN_PASS_FILE (a
# file holding its password), vkt.exe is signed before it is packed and the MSI once it is built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
exe=$1
licenses=$2
version=$3
out=$(realpath -m "$4")

if [ -n "${SIGN_PFX:-}" ] && [ -n "${SIGN_PASS_FILE:-}" ]; then
  sign=yes
elif [ -n "${SIGN_PFX:-}${SIGN_PASS_FILE:-}" ]; then
  echo "package: give both SIGN_PFX and SIGN_PASS_FILE, or neither" >&2
  exit 1
else
  sign=
  echo "Not signed: no SIGN_PFX and SIGN_PASS_FILE given"
fi

# Signs a file in place; a failed signing leaves the file as it was.
sign_file() {
  if ! osslsigncode sign -pkcs12 "$SIGN_PFX" -readpass "$SIGN_PASS_FILE" -h sha256 \
      -n "Velkari Client" -in "$1" -out "$1.signed" >/dev/null; then
    rm -f "$1.signed"
    echo "package: signing $1 failed" >&2
    exit 1
  fi
  mv "$1.signed" "$1"
}

name=vkt-$version-windows-x86_64
stage=$out/package/$name
zip=$out/$name.zip
msi=$out/vkt-$version-x64.msi
rm -rf "$out/package" "$zip" "$msi"
mkdir -p "$stage"
cp "$exe" "$stage/vkt.exe"
x86_64-w64-mingw32-strip "$stage/vkt.exe"
cp "$top/README.md" "$top/completion/vkt-completion.ps1" "$stage/"
for f in "$licenses"/*.txt; do
  printf '==== %s\n\n' "$(basename "$f" .txt)"
  cat "$f"
  printf '\n'
done >"$stage/THIRD-PARTY-LICENSES.txt"
if [ -n "$sign" ]; then sign_file "$stage/vkt.exe"; fi

(cd "$out/package" && zip -q -r "$zip" "$name")
"$here/build-msi.sh" "$version" "$stage" "$msi"
if [ -n "$sign" ]; then sign_file "$msi"; fi
echo "$zip"
echo "$msi"
