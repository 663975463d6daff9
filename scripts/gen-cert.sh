#!/bin/sh
# gen-cert.sh DIR: throw-away TLS material for local test servers.
#   DIR/ca.pem, DIR/ca.key          a test CA
#   DIR/server.pem, DIR/server.key  a server certificate from that CA for
#                                   IP 127.0.0.1 and DNS localhost
#   DIR/wrong-host.pem, .key        from the same CA, for another name only
#   DIR/other-ca.pem                an unrelated CA, trusted by nobody
# Keys are unencrypted; the material is valid for 30 days. Nothing outside
# DIR is written.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"

newca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.pem" -days 30 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

newcert() { # name subject subjectAltName
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  cat > "$1.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$3
EXT
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out "$1.pem" -days 30 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

newca ca "/CN=zuvedur test CA"
newcert server "/CN=localhost" "IP:127.0.0.1,DNS:localhost"
newcert wrong-host "/CN=wrong.example" "DNS:wrong.example"
newca other-ca "/CN=zuvedur untrusted CA"
rm -f other-ca.key ca.srl
