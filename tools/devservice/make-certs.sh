#!/usr/bin/env bash
# Makes the stand-in service's test CA and server certificate in DIR, once:
#   ca.pem ca.der ca.key     the test CA (ca.key stays in DIR, never in the repository)
#   server.pem server.key    the server certificate, for localhost and 127.0.0.1
#   ca.reg                   trusts the CA in a Wine prefix's current-user Root store:
#                            wine reg import 'Z:\DIR\ca.reg'
# Linux clients trust the CA with SSL_CERT_FILE=DIR/ca.pem. Run again, it keeps what
# is there while the server certificate is good for another day and signed by the CA.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
cd "$dir"
# Test suites may start at once; the second waits and then finds the work done.
exec 9>.lock
flock 9

if [ -s ca.pem ] && [ -s ca.der ] && [ -s ca.key ] && [ -s server.pem ] && [ -s server.key ] && [ -s ca.reg ] &&
   openssl x509 -in server.pem -noout -checkend 86400 >/dev/null 2>&1 &&
   openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1; then
  exit 0
fi

umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# RSA rather than EC: Wine's TLS stack and older Windows builds take it everywhere.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -subj "/O=Tolvane Dev/CN=Tolvane Dev Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" 2>/dev/null
openssl x509 -in "$tmp/ca.pem" -outform DER -out "$tmp/ca.der"

openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/O=Tolvane Dev/CN=localhost" 2>/dev/null
cat > "$tmp/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 825 -sha256 \
  -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>/dev/null

# The Root store's entry: key named by the SHA-1 of the DER in upper-case hex, value
# "Blob" holding property 3 (the SHA-1, 20 bytes) and property 32 (the certificate).
sha1=$(openssl dgst -sha1 -r "$tmp/ca.der" | cut -c1-40 | tr 'a-f' 'A-F')
len=$(stat -c %s "$tmp/ca.der")
{
  printf '\x03\x00\x00\x00\x01\x00\x00\x00\x14\x00\x00\x00'
  printf '%s' "$sha1" | sed 's/../\\x&/g' | xargs -0 printf
  printf '\x20\x00\x00\x00\x01\x00\x00\x00'
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((len & 255)) $(((len >> 8) & 255)) \
    $(((len >> 16) & 255)) $(((len >> 24) & 255)))"
  cat "$tmp/ca.der"
} > "$tmp/blob"
{
  printf 'REGEDIT4\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]\r\n' "$sha1"
  printf '"Blob"=hex:'
  od -An -v -tx1 "$tmp/blob" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr ' ' '\n' |
    awk 'BEGIN { ORS = "" } { if (NR > 1) { printf ","; if ((NR - 1) % 24 == 0) printf "\\\r\n  " } printf "%s", $0 }'
  printf '\r\n\r\n'
} > "$tmp/ca.reg"

chmod 644 "$tmp/ca.pem" "$tmp/ca.der" "$tmp/server.pem" "$tmp/ca.reg"
mv -f "$tmp/ca.key" "$tmp/ca.pem" "$tmp/ca.der" "$tmp/server.key" "$tmp/server.pem" "$tmp/ca.reg" .
echo "made the test CA and server certificate in $dir"
