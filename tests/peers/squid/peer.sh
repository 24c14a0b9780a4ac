#!/usr/bin/env bash
# squid HTTP CONNECT proxies for the tests, one squid per authentication scheme, each on a free
# port of 127.0.0.1, tunnelling to any port of a loopback address and nowhere else:
#   SQUID_NOAUTH_PORT     no authentication
#   SQUID_BASIC_PORT      Basic (basic_ncsa_auth, htpasswd file)
#   SQUID_DIGEST_PORT     Digest (digest_file_auth, plaintext user:password file)
#   SQUID_NTLM_PORT       NTLM, the three-message exchange on one connection, any password
#   SQUID_NTLM_CHECKED_PORT  NTLM, the password checked by gss-ntlmssp (ntlm_auth.py)
#   SQUID_MULTI_PORT      NTLM (checked), Digest and Basic offered together (in that order)
#   SQUID_HTTPS_PORT, SQUID_HTTPS_TLS_PORT  Basic, on a plain port and on a TLS port (https_port)
#   SQUID_NTLM_CHECKED_TLS_PORT, SQUID_NEGOTIATE_TLS_PORT  the same schemes on TLS ports
#   SQUID_PORT443_PORT    no authentication, CONNECT to port 443 only (403 for any other port)
#   STUNNEL_PROXY_PORT    stunnel4 speaking TLS in front of the SQUID_NOAUTH_PORT squid
#   SQUID_TLS_CA_FILE     the authority of both TLS ports' certificate (localhost, 127.0.0.1)
#   SQUID_NEGOTIATE_PORT  Negotiate (negotiate_kerberos_auth with the kdc peer's HTTP/localhost
#                         keytab); only when the kdc peer published its KRB5_CONFIG and keytab
#   SQUID_USER, SQUID_PASSWORD  the Basic, Digest and NTLM credential, made afresh for each run
#   SQUID_REALM                 the Basic and Digest realm
#   SQUID_NTLM_DOMAIN           the NTLM user's domain (a login without a domain works too)
# The kdc peer starts first (up.sh goes in folder order); its values are read from the
# peers.env that up.sh is filling, or from the environment.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib.sh"
cmd=${1:?usage: peer.sh start|stop DIR}
DIR=${2:?usage: peer.sh start|stop DIR}
REALM=qv-test-proxy
NTLM_DOMAIN=QVPROXY

# Value of KEY from the peers started before this one, else from the environment.
earlier_peer_value() {
  local key=$1 env_file line
  env_file="$(dirname "$DIR")/peers.env"
  if [ -f "$env_file" ]; then
    line=$(grep -E "^$key=" "$env_file" | tail -n1 || true)
    if [ -n "$line" ]; then
      printf '%s\n' "${line#*=}"
      return 0
    fi
  fi
  printf '%s\n' "${!key:-}"
}

# start_squid NAME [ENV...]: writes DIR/NAME.conf from common.conf.in and NAME.conf.in, starts
# squid (with the given environment) in the foreground of its own process group, waits until it
# listens and prints its key.
start_squid() {
  local name=$1 port key tlsport=
  shift
  port=$(free_port)
  if grep -q '@TLSPORT@' "$HERE/$name.conf.in"; then tlsport=$(free_port); fi
  cat "$HERE/common.conf.in" "$HERE/$name.conf.in" | sed \
    -e "s|@DIR@|$SDIR|g" -e "s|@PORT@|$port|g" -e "s|@NAME@|$name|g" -e "s|@TLSPORT@|$tlsport|g" \
    -e "s|@USER@|$SQUID_RUN_USER|g" -e "s|@REALM@|$REALM|g" \
    -e "s|@SPN@|GSS_C_NO_NAME|g" >"$SDIR/$name.conf"
  # A service name of its own per run and scheme: squid names its shared-memory segments after
  # it, so that squids of two runs on one machine do not collide.
  local service
  service=qv$(basename "$DIR" | tr -cd '[:alnum:]')$(printf '%s' "$name" | tr -cd '[:alnum:]')
  env "$@" setsid /usr/sbin/squid -N -n "$service" -f "$SDIR/$name.conf" </dev/null >"$DIR/$name.out" 2>&1 &
  echo $! >"$DIR/squid-$name.pid"
  await_server "$port" "$DIR/squid-$name.pid" "$DIR/$name.out" "$SDIR/$name-cache.log" || return 1
  if [ -n "$tlsport" ]; then
    await_server "$tlsport" "$DIR/squid-$name.pid" "$DIR/$name.out" "$SDIR/$name-cache.log" || return 1
  fi
  key=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
  echo "SQUID_${key}_PORT=$port"
  if [ -n "$tlsport" ]; then echo "SQUID_${key}_TLS_PORT=$tlsport"; fi
}

# make_proxy_certs: a throw-away authority and a certificate for localhost and 127.0.0.1,
# for the TLS ports of the proxies.
make_proxy_certs() {
  local c=$SDIR
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qv test proxy CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$c/proxy-ca.key" -out "$c/proxy-ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$c/proxy-tls.key" \
    -out "$c/proxy-tls.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' \
    >"$c/proxy-tls.ext"
  openssl x509 -req -in "$c/proxy-tls.csr" -CA "$c/proxy-ca.pem" -CAkey "$c/proxy-ca.key" \
    -CAcreateserial -days 2 -extfile "$c/proxy-tls.ext" -out "$c/proxy-tls.pem" 2>/dev/null
  chmod 644 "$c/proxy-ca.pem" "$c/proxy-tls.pem"
}

# start_stunnel BACKEND: stunnel4 with the proxy certificate on a free port, forwarding to
# BACKEND on 127.0.0.1.
start_stunnel() {
  local backend=$1 port
  port=$(free_port)
  printf '%s\n' "foreground = yes" "pid =" "debug = 4" "output = $DIR/stunnel.log" "[proxy]" \
    "accept = 127.0.0.1:$port" "connect = 127.0.0.1:$backend" "cert = $SDIR/proxy-tls.pem" \
    "key = $SDIR/proxy-tls.key" >"$DIR/stunnel.conf"
  setsid /usr/bin/stunnel4 "$DIR/stunnel.conf" </dev/null >"$DIR/stunnel.out" 2>&1 &
  echo $! >"$DIR/stunnel.pid"
  await_server "$port" "$DIR/stunnel.pid" "$DIR/stunnel.out" "$DIR/stunnel.log" || return 1
  echo "STUNNEL_PROXY_PORT=$port"
}

case $cmd in
start)
  mkdir -p "$DIR"
  # squid drops root for its own user; that user must read the password files and write logs.
  # When DIR is out of its reach (a checkout under /root), squid's files go to a private
  # directory under /tmp instead, removed again by stop.
  SDIR=$DIR
  if [ "$(id -u)" -eq 0 ]; then
    SQUID_RUN_USER=proxy
    if ! runuser -u "$SQUID_RUN_USER" -- test -x "$DIR" 2>/dev/null; then
      SDIR=$(mktemp -d /tmp/qv-squid.XXXXXX)
      echo "$SDIR" >"$DIR/squid-rundir"
      echo "squid: $DIR is out of reach of user $SQUID_RUN_USER; squid runs in $SDIR" >&2
    fi
  else
    SQUID_RUN_USER=$(id -un)
  fi
  user=qvproxy
  pass=$(random_secret)
  ( umask 077
    printf '%s\n' "$pass" | htpasswd -i -c -B "$SDIR/htpasswd" "$user" 2>/dev/null
    printf '%s:%s\n' "$user" "$pass" >"$SDIR/digest.passwd"
    printf '%s:%s:%s\n' "$NTLM_DOMAIN" "$user" "$pass" >"$SDIR/ntlm.users" )
  install -m 755 "$HERE/ntlm_auth.py" "$SDIR/ntlm_auth.py"
  make_proxy_certs

  names=(noauth basic digest ntlm ntlm_checked multi https port443)
  krb5_config=$(earlier_peer_value KRB5_CONFIG)
  keytab=$(earlier_peer_value KDC_HTTP_KEYTAB)
  if [ -n "$krb5_config" ] && [ -n "$keytab" ] && [ -r "$keytab" ]; then
    install -m 600 "$keytab" "$SDIR/http.keytab"
    mkdir -p "$SDIR/rcache"
    names+=(negotiate)
  else
    echo "squid: no KDC published (KRB5_CONFIG, KDC_HTTP_KEYTAB); SQUID_NEGOTIATE_PORT left out" >&2
  fi
  [ "$(id -u)" -eq 0 ] && chown -R "$SQUID_RUN_USER" "$SDIR"

  for name in "${names[@]}"; do
    if [ "$name" = negotiate ]; then
      retry 3 start_squid "$name" KRB5_CONFIG="$krb5_config" \
        KRB5_KTNAME="FILE:$SDIR/http.keytab" KRB5RCACHEDIR="$SDIR/rcache"
    else
      retry 3 start_squid "$name" NTLM_USER_FILE="$SDIR/ntlm.users"
    fi
  done >"$DIR/squid-ports"
  cat "$DIR/squid-ports"
  noauth_port=$(grep -E '^SQUID_NOAUTH_PORT=' "$DIR/squid-ports" | cut -d= -f2)
  retry 3 start_stunnel "$noauth_port"
  echo "SQUID_TLS_CA_FILE=$SDIR/proxy-ca.pem"
  echo "SQUID_USER=$user"
  echo "SQUID_PASSWORD=$pass"
  echo "SQUID_REALM=$REALM"
  echo "SQUID_NTLM_DOMAIN=$NTLM_DOMAIN"
  ;;
stop)
  stop_pids "$DIR"
  if [ -f "$DIR/squid-rundir" ]; then
    rundir=$(cat "$DIR/squid-rundir")
    case $rundir in /tmp/qv-squid.*) rm -rf -- "$rundir" ;; esac
    rm -f "$DIR/squid-rundir"
  fi
  ;;
*)
  echo "usage: peer.sh start|stop DIR" >&2
  exit 2
  ;;
esac
