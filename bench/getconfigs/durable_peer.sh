#!/bin/sh
# The durable peer of a getConfigs backup: curl posts the same proxy requests
# (batches of BATCH devices of ADOM root, devices FW-00000 on), stores each
# answer in its own file and flushes that file to the disk (fsync, through
# coreutils' `sync FILE`) before it sends the next request. Logs in first and
# out at the end, as zuvedur does. One curl per request, so one TLS handshake
# per batch (loopback: about a millisecond each).
#
# usage: durable_peer.sh URL USER PASSWORD DEVICES BATCH OUT_DIR
#   (the CA comes from $SSL_CERT_FILE; OUT_DIR is emptied first)
# Needs curl and coreutils' sync (8.24 or later for a file argument).
set -eu

url=$1 user=$2 password=$3 devices=$4 batch=$5 out=$6
rm -rf "$out"
mkdir "$out"
post() { # BODY OUTPUT
  curl -sS --fail --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    --data-binary "$1" -o "$2" "$url?"
}
post "{\"method\":\"exec\",\"params\":[{\"url\":\"sys/login/user\",\"data\":{\"passwd\":\"$password\",\"user\":\"$user\"}}],\"session\":\"\"}" \
  "$out/login.json"
session=$(sed -n 's/.*"session": *"\([^"]*\)".*/\1/p' "$out/login.json")
[ -n "$session" ] || { echo "no session in the login answer" >&2; exit 1; }

start=0
while [ "$start" -lt "$devices" ]; do
  end=$((start + batch))
  [ "$end" -le "$devices" ] || end=$devices
  targets= i=$start
  while [ "$i" -lt "$end" ]; do
    targets="$targets${targets:+,}\"/adom/root/device/FW-$(printf %05d "$i")\""
    i=$((i + 1))
  done
  file=$out/$(printf %06d "$start").json
  post "{\"method\":\"exec\",\"params\":[{\"url\":\"/sys/proxy/json\",\"data\":{\"action\":\"get\",\"resource\":\"/api/v2/monitor/system/config/backup/?scope=global\",\"target\":[$targets]}}],\"session\":\"$session\"}" \
    "$file"
  sync "$file"
  start=$end
done
sync "$out"
post "{\"method\":\"exec\",\"params\":[{\"url\":\"sys/logout\"}],\"session\":\"$session\"}" "$out/logout.json"
