#!/usr/bin/env bash
# Makes throw-away certificates for the test SMTP server in DIR:
#   ca.pem                      a test CA; point SSL_CERT_FILE at it to trust it
#   localhost.pem/.key          signed by the CA for localhost, 127.0.0.1 and ::1
#   other.pem/.key              signed by the CA for mail.other.test only
#   untrusted.pem/.key          self-signed for localhost and 127.0.0.1, not trusted
# Keys stay inside DIR (mode 0600); DIR belongs to the caller, who removes it.
set -euo pipefail
dir=${1:?usage: smtp_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

cat >openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[localhost]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[other]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:mail.other.test
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

key ca.key
openssl req -config openssl.cnf -new -x509 -key ca.key -subj "/CN=Ferrix Test CA" \
  -extensions ca -days 2 -out ca.pem

for name in localhost other; do
  key "$name.key"
  openssl req -config openssl.cnf -new -key "$name.key" -subj "/CN=$name" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile openssl.cnf -extensions "$name" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr"
done

key untrusted.key
openssl req -config openssl.cnf -new -x509 -key untrusted.key -subj "/CN=localhost" \
  -extensions localhost -days 2 -out untrusted.pem
chmod 0644 ./*.pem
