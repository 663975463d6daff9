#!/bin/sh
# gen-cert.sh DIR: throw-away TLS material for local test servers.
#   DIR/ca.pem, DIR/ca.key          a test CA
#   DIR/server.pem, DIR/server.key  a server certificate from that CA for
#                                   IP 127.0.0.1 and DNS localhost
#   DIR/wrong-host.pem, .key        from the same CA, for another name only
#   DIR/other-ca.pem                an unrelated CA, trusted by nobody
#   DIR/expired.pem, .key           from the test CA for 127.0.0.1, valid
#                                   only on 2020-01-01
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

# A certificate of the past: `openssl x509` cannot date one back.
newexpired() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout expired.key -out expired.csr -subj "/CN=localhost" 2>/dev/null
  : > expired.index
  echo 01 > expired.serial
  cat > expired.cnf <<CNF
[ca]
default_ca = test
[test]
database = expired.index
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
serial = expired.serial
x509_extensions = ext
[any]
commonName = supplied
[ext]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
CNF
  openssl ca -batch -config expired.cnf -in expired.csr -out expired.pem -notext \
    -startdate 20200101000000Z -enddate 20200102000000Z 2>/dev/null
  rm -f expired.csr expired.cnf expired.index* expired.serial* 01.pem
}

newca ca "/CN=zuvedur test CA"
newcert server "/CN=localhost" "IP:127.0.0.1,DNS:localhost"
newcert wrong-host "/CN=wrong.example" "DNS:wrong.example"
newexpired
newca other-ca "/CN=zuvedur untrusted CA"
rm -f other-ca.key ca.srl
