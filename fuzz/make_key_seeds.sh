#!/usr/bin/env bash
# Seed inputs for the key fuzz targets, made fresh with ssh-keygen and openssl (no key material
# is kept in the repository): make_key_seeds.sh OUTDIR
set -euo pipefail
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"/{ssh_public_key,ssh_certificate,ssh_authorized_keys,ssh_private_key}

ssh-keygen -q -t ed25519 -N '' -C ca -f "$tmp/ca"
# Certificate seeds start with the index of their type in the fuzz target's table.
specs=("ed25519" "rsa -b 1024" "ecdsa -b 256" "ecdsa -b 384" "ecdsa -b 521")
for i in "${!specs[@]}"; do
  k="$tmp/k$i"
  ssh-keygen -q -t ${specs[$i]} -N '' -C "key $i" -f "$k"
  ssh-keygen -q -s "$tmp/ca" -I "id$i" -n "host$i,10.0.0.$i" -h -V -1d:+1d "$k.pub"
  cp "$k.pub" "$out/ssh_authorized_keys/key$i"
  { echo "# comment"; echo; echo "cert-authority,principals=\"a,b\" $(cat "$k-cert.pub")"; } \
    > "$out/ssh_authorized_keys/cert$i"
  cut -d' ' -f2 "$k.pub" | base64 -d > "$out/ssh_public_key/key$i"
  cut -d' ' -f2 "$k-cert.pub" | base64 -d > "$tmp/cert"
  cp "$tmp/cert" "$out/ssh_public_key/cert$i"
  type=$(cut -d' ' -f1 "$k-cert.pub")
  { printf "\\$(printf %03o "$i")"; tail -c +$((5 + ${#type})) "$tmp/cert"; } \
    > "$out/ssh_certificate/cert$i"
  cp "$k" "$out/ssh_private_key/openssh$i"
done
ssh-keygen -q -s "$tmp/ca" -I user -n alice -O force-command=/bin/true "$tmp/k0.pub"
cut -d' ' -f2 "$tmp/k0-cert.pub" | base64 -d | tail -c +37 \
  | { printf '\000'; cat; } > "$out/ssh_certificate/user"

p="$out/ssh_private_key"
ssh-keygen -q -m PEM -t rsa -b 1024 -N '' -f "$tmp/pem_rsa" && cp "$tmp/pem_rsa" "$p/pkcs1"
ssh-keygen -q -m PEM -t ecdsa -N '' -f "$tmp/pem_ec" && cp "$tmp/pem_ec" "$p/sec1"
ssh-keygen -q -m PKCS8 -t ecdsa -b 384 -N '' -f "$tmp/p8" && cp "$tmp/p8" "$p/pkcs8"
openssl genpkey -algorithm ed25519 -out "$p/pkcs8_ed25519"
openssl genrsa -traditional -aes128 -passout pass:fuzz -out "$p/pkcs1_aes128" 1024 2>/dev/null
openssl ecparam -genkey -name prime256v1 -noout \
  | openssl ec -des3 -passout pass:fuzz -out "$p/sec1_des3" 2>/dev/null
