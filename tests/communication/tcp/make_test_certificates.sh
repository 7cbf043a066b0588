#!/bin/sh
# Makes the TLS tests' certificates in DIR (EC P-256 keys, quick to make): a CA; a server
# certificate for localhost and 127.0.0.1; the same name but expired; one for another name; a
# client certificate; and a second CA, which nothing trusts, with a server certificate of its own.
#   make_test_certificates.sh DIR
set -eu
dir="$1"
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" 2>/dev/null
}
# signed CA NAME SUBJECT-ALT-NAMES DAYS: NAME.pem and NAME.key, issued by CA.
signed() {
  key "$2.key"
  openssl req -new -key "$2.key" -out "$2.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\n' "$3" > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -out "$2.pem" \
    -days "$4" -extfile "$2.ext" 2>/dev/null
  rm -f "$2.csr" "$2.ext"
}
ca ca "velka test CA"
ca stranger "velka untrusted CA"
signed ca server "DNS:localhost,IP:127.0.0.1" 30
signed ca expired "DNS:localhost,IP:127.0.0.1" -1
signed ca othername "DNS:other.example" 30
signed ca client "DNS:client.example" 30
signed stranger strangerserver "DNS:localhost,IP:127.0.0.1" 30
# An encrypted copy of the server's key.
openssl pkey -in server.key -out server-encrypted.key -aes256 -passout pass:velka-test 2>/dev/null
touch done
