#!/usr/bin/env bash
# A loopback DNS server: dnsmasq on a free high port of 127.0.0.1 (UDP and TCP), no upstream
# servers, no hosts file, the records of records.conf (zone test.qv) plus any *.conf that a test
# suite drops into $DIR/conf.d before it starts. Publishes DNS_PORT.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib.sh"
cmd=${1:?usage: peer.sh start|stop DIR}
DIR=${2:?usage: peer.sh start|stop DIR}

start_once() {
  local port
  port=$(free_port)
  rm -f "$DIR/dnsmasq.pid"
  setsid dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll \
    --port="$port" --listen-address=127.0.0.1 --bind-interfaces \
    --user="$(id -un)" --group="$(id -gn)" --pid-file= \
    --log-facility="$DIR/dnsmasq.log" --log-queries \
    --conf-file="$HERE/records.conf" --conf-dir="$DIR/conf.d,*.conf" \
    </dev/null >"$DIR/dnsmasq.out" 2>&1 &
  echo $! >"$DIR/dnsmasq.pid"
  if ! await_server "$port" "$DIR/dnsmasq.pid" "$DIR/dnsmasq.out" "$DIR/dnsmasq.log"; then
    return 1
  fi
  echo "DNS_PORT=$port"
}

case $cmd in
start)
  mkdir -p "$DIR/conf.d"
  retry 3 start_once
  ;;
stop)
  stop_pids "$DIR"
  ;;
*)
  echo "usage: peer.sh start|stop DIR" >&2
  exit 2
  ;;
esac
