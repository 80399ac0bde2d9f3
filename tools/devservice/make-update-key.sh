#!/usr/bin/env bash
# Makes the stand-in service's Ed25519 release-signing key in DIR, once:
#   update-key.pem   the private key (devservice --update-key, or found in --cert-dir)
#   update-key.pub   the public key as 44 characters of standard base64, which is
#                    what a client build takes as its update key
# Prints the public key.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
# Test suites may start at once; the second waits and then finds the work done.
exec 9>"$dir/.lock"
flock 9
if [ ! -s "$dir/update-key.pem" ]; then
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/update-key.pem.tmp")
  mv -f "$dir/update-key.pem.tmp" "$dir/update-key.pem"
fi
# The DER public key ends with the 32 raw key bytes.
openssl pkey -in "$dir/update-key.pem" -pubout -outform DER | tail -c 32 | base64 -w0 > "$dir/update-key.pub"
cat "$dir/update-key.pub"
echo
