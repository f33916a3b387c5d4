#!/usr/bin/env bash
# worker_certs.sh DIR [NAME]: a CA for worker hosts (made once: DIR/ca.pem and
# DIR/ca.key) and a server certificate signed by it for NAME (default
# "worker") for the names in $WORKER_SAN (default 127.0.0.1 and localhost):
# DIR/NAME.pem and DIR/NAME.key.
# Keys are mode 0600; the README's "Workers" section shows the same commands.
set -euo pipefail
dir=${1:?usage: worker_certs.sh DIR [NAME]}
name=${2:-worker}
san=${WORKER_SAN:-IP:127.0.0.1,DNS:localhost}
mkdir -p "$dir"
cd "$dir"
umask 077

if [ ! -e ca.pem ]; then
  openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 825 \
    -subj "/CN=Ferrix workers CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi

openssl req -newkey rsa:3072 -nodes -keyout "$name.key" -out "$name.csr" \
  -subj "/CN=$name" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
  "extendedKeyUsage=serverAuth" "subjectAltName=$san" >"$name.ext"
openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 \
  -extfile "$name.ext" -out "$name.pem" 2>/dev/null
rm -f "$name.csr" "$name.ext"
chmod 0644 ca.pem "$name.pem"
