#!/usr/bin/env bash
# A loopback DNS server: dnsmasq on a free high port of 127.0.0.1 (UDP and TCP), no upstream
# servers, no hosts file, the records of records.conf (zone test.qv) plus any *.conf that a test
# suite drops into $DIR/conf.d before it starts. Publishes DNS_PORT, and DNS_IPV6=1 when it
# also listens on ::1 (the same port).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib.sh"
cmd=${1:?usage: peer.sh start|stop DIR}
DIR=${2:?usage: peer.sh start|stop DIR}

# ::1 is used when the loopback interface has it.
have_ipv6() {
  /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null
}

start_once() {
  local port listen=127.0.0.1
  port=$(free_port)
  if have_ipv6; then listen=127.0.0.1,::1; fi
  rm -f "$DIR/dnsmasq.pid"
  setsid dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll \
    --port="$port" --listen-address=$listen --bind-interfaces \
    --user="$(id -un)" --group="$(id -gn)" --pid-file= \
    --log-facility="$DIR/dnsmasq.log" --log-queries \
    --conf-file="$HERE/records.conf" --conf-dir="$DIR/conf.d,*.conf" \
    </dev/null >"$DIR/dnsmasq.out" 2>&1 &
  echo $! >"$DIR/dnsmasq.pid"
  if ! await_server "$port" "$DIR/dnsmasq.pid" "$DIR/dnsmasq.out" "$DIR/dnsmasq.log"; then
    return 1
  fi
  echo "DNS_PORT=$port"
  if [ "$listen" != 127.0.0.1 ]; then echo "DNS_IPV6=1"; fi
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
