#!/usr/bin/env bash
# DKIM key records for the DKIM integration tests: dnsmasq on a free loopback port answering
# TXT queries under dkim.test (and football.example.com) from the test keys in
# tests/data/dkim. Unknown names in those zones get NXDOMAIN.
# Publishes DKIM_DNS_PORT and DKIM_DNS_KEYS (the same records as "name record" lines, for peers
# that read keys from a file).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib.sh"
cmd=${1:?usage: peer.sh start|stop DIR}
DIR=${2:?usage: peer.sh start|stop DIR}
DATA="$HERE/../../data/dkim"

spki() { openssl pkey -in "$1" -pubout -outform DER 2>/dev/null | base64 -w0; }
pkcs1() { openssl rsa -in "$1" -RSAPublicKey_out -outform DER 2>/dev/null | base64 -w0; }
# The 32 key bytes of an Ed25519 key: the end of its SubjectPublicKeyInfo.
raw25519() { openssl pkey -in "$1" -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0; }

case $cmd in
start)
  mkdir -p "$DIR"
  : >"$DIR/keys.txt"
  args=()
  # record NAME TEXT: one TXT record, its text cut into strings of 255 octets.
  record() {
    local name=$1 text=$2 strings="" i
    for ((i = 0; i < ${#text}; i += 255)); do strings+=",${text:i:255}"; done
    args+=("--txt-record=$name$strings")
    echo "$name $text" >>"$DIR/keys.txt"
  }
  for bits in 1024 2048 4096 512; do
    record "rsa$bits._domainkey.dkim.test" "v=DKIM1; k=rsa; p=$(spki "$DATA/rsa$bits.pem")"
  done
  record "ed25519._domainkey.dkim.test" "v=DKIM1; k=ed25519; p=$(raw25519 "$DATA/ed25519.pem")"
  record "bare._domainkey.dkim.test" "v=DKIM1; k=rsa; p=$(pkcs1 "$DATA/rsa2048.pem")"
  record "revoked._domainkey.dkim.test" "v=DKIM1; k=rsa; p="
  record "twokeys._domainkey.dkim.test" "v=DKIM2; k=rsa; p=$(spki "$DATA/rsa2048.pem")"
  record "twokeys._domainkey.dkim.test" "v=DKIM1; k=rsa; p=$(spki "$DATA/rsa2048.pem")"
  record "sha1only._domainkey.dkim.test" "v=DKIM1; h=sha1; k=rsa; p=$(spki "$DATA/rsa2048.pem")"
  record "strict._domainkey.dkim.test" "v=DKIM1; k=rsa; t=s; p=$(spki "$DATA/rsa2048.pem")"
  record "brisbane._domainkey.football.example.com" "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
  port=$(free_port)
  setsid /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --listen-address=127.0.0.1 --bind-interfaces --port="$port" --user="$(id -un)" \
    --local=/dkim.test/ --local=/football.example.com/ --log-facility=- "${args[@]}" \
    </dev/null >"$DIR/dnsmasq.log" 2>&1 &
  echo $! >"$DIR/dnsmasq.pid"
  wait_listen "$port" "$(cat "$DIR/dnsmasq.pid")"
  echo "DKIM_DNS_PORT=$port"
  echo "DKIM_DNS_KEYS=$DIR/keys.txt"
  ;;
stop)
  stop_pids "$DIR"
  ;;
*)
  echo "usage: peer.sh start|stop DIR" >&2
  exit 2
  ;;
esac
