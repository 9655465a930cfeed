#!/usr/bin/env bash
# Prepares SoftHSM2 tokens for the tests in folder $1 (created; must not exist yet); $2 is the
# ondrel_token_import tool (built with the tests), which writes private keys with a chosen CKA_PRIVATE:
#   $1/pki/      certificates (.pem and .der) and keys (.pem) made here with OpenSSL
#   $1/tokens/   SoftHSM2's token folder, to be copied per test and named by a softhsm2.conf
#
# Token "Ondrel Teste A" (user PIN 123456, SO PIN 12345678), private keys visible without login:
#   raiz      root CA (self-signed)                      no key
#   ac        intermediate CA issued by raiz             no key
#   ana       "ANA MARIA DA SILVA:12345678901", by ac    key, CKA_ID 01, digitalSignature+nonRepudiation
#   bruno     "BRUNO SEM ASSINATURA", by ac              key, CKA_ID 02, keyEncipherment only
#   carla     "CARLA SEM CHAVE", by ac                   no key, CKA_ID 03
#   anon      "ANA", by ac, no keyUsage extension        key CKA_ID 04; the certificate has no CKA_ID
# Token "Ondrel Teste B" (user PIN 654321), private keys only visible after login, no CA certificates:
#   daniel    "DANIEL SEGUNDO TOKEN", by ac              key, CKA_ID 01
#   eva       "EVA SEM CHAVE", by ac                     no key, CKA_ID 09
set -euo pipefail

out=$1
import_tool=$2
module=${ONDREL_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$out/pki" "$out/tokens"
pki=$out/pki
cat >"$out/softhsm2.conf" <<EOF
directories.tokendir = $out/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
export SOFTHSM2_CONF=$out/softhsm2.conf

ext=$pki/ext.cnf
cat >"$ext" <<'EOF'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectAltName = otherName:2.16.76.1.3.1;UTF8:0101199012345678901000000000000000000000000
[encipher]
basicConstraints = CA:FALSE
keyUsage = critical,keyEncipherment
[plain]
basicConstraints = CA:FALSE
EOF

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$pki/$1.key.pem" 2>/dev/null; }
der() {
  openssl x509 -in "$pki/$1.pem" -outform DER -out "$pki/$1.der"
  openssl pkey -in "$pki/$1.key.pem" -outform DER -out "$pki/$1.key.der"
}
# issue NAME SUBJECT ISSUER SECTION
issue() {
  key "$1"
  openssl req -new -key "$pki/$1.key.pem" -subj "$2" -out "$pki/$1.csr" 2>/dev/null
  if [ "$3" = self ]; then
    openssl x509 -req -in "$pki/$1.csr" -signkey "$pki/$1.key.pem" -days 3650 -set_serial 0x01 \
      -extfile "$ext" -extensions "$4" -out "$pki/$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.pem" -CAkey "$pki/$3.key.pem" -days 3650 \
      -set_serial "0x$(openssl rand -hex 8)" -extfile "$ext" -extensions "$4" -out "$pki/$1.pem" 2>/dev/null
  fi
  der "$1"
}

issue raiz "/C=BR/O=Ondrel Teste/CN=Ondrel Teste Raiz" self ca
issue ac "/C=BR/O=Ondrel Teste/CN=Ondrel Teste AC" raiz ca
issue ana "/C=BR/O=Ondrel Teste/CN=ANA MARIA DA SILVA:12345678901" ac signer
issue bruno "/C=BR/O=Ondrel Teste/CN=BRUNO SEM ASSINATURA" ac encipher
issue carla "/C=BR/O=Ondrel Teste/CN=CARLA SEM CHAVE" ac signer
issue anon "/C=BR/O=Ondrel Teste/CN=ANA" ac plain
issue daniel "/C=BR/O=Ondrel Teste/CN=DANIEL SEGUNDO TOKEN" ac signer
issue eva "/C=BR/O=Ondrel Teste/CN=EVA SEM CHAVE" ac signer

softhsm2-util --init-token --free --label "Ondrel Teste A" --so-pin 12345678 --pin 123456 >/dev/null
softhsm2-util --init-token --free --label "Ondrel Teste B" --so-pin 12345678 --pin 654321 >/dev/null

# put TOKEN PIN TYPE FILE [pkcs11-tool options...]
put() {
  local token=$1 pin=$2 type=$3 file=$4
  shift 4
  pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
    --write-object "$file" --type "$type" "$@" >/dev/null 2>&1
}
a="Ondrel Teste A"
put "$a" 123456 cert "$pki/raiz.der" --label raiz
put "$a" 123456 cert "$pki/ac.der" --label ac
put "$a" 123456 cert "$pki/ana.der" --id 01 --label "  ana  "
put_key() { "$import_tool" "$module" "$1" "$2" "$pki/$3.key.der" "$4" "$3" "$5"; }
put_key "$a" 123456 ana 01 0
put "$a" 123456 cert "$pki/bruno.der" --id 02 --label bruno
put_key "$a" 123456 bruno 02 0
put "$a" 123456 cert "$pki/carla.der" --id 03 --label carla
put "$a" 123456 cert "$pki/anon.der" --label anon
put_key "$a" 123456 anon 04 0
b="Ondrel Teste B"
put "$b" 654321 cert "$pki/daniel.der" --id 01 --label daniel
put_key "$b" 654321 daniel 01 1
put "$b" 654321 cert "$pki/eva.der" --id 09 --label eva
rm -f "$pki"/*.csr "$pki"/*.srl
