#!/usr/bin/env bash
# A real SMTP server for the mail tests: Postfix from its own config directory with Dovecot
# SASL, on free ports of 127.0.0.1:
#   SMTP_PORT        plain SMTP with STARTTLS; AUTH PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256 XOAUTH2 OAUTHBEARER
#   SMTPS_PORT       the same behind implicit TLS
#   SMTP_PLAIN_PORT  the same without TLS: no STARTTLS offered, AUTH in clear
#   SMTP_NTLM_PORT   a second smtpd with Cyrus SASL (sasldb): AUTH NTLM LOGIN CRAM-MD5, STARTTLS
#   SMTP_USER, SMTP_PASSWORD   an account that both SASL back ends verify
#   SMTP_XOAUTH2_TOKEN         a signed JWT for SMTP_USER that Dovecot verifies locally
#   SMTP_BAD_XOAUTH2_TOKEN     the same claims signed with another key (refused)
#   SMTP_DOMAIN      the virtual domain; mailboxes alice, bob, carol, dave exist there,
#                    every other local part is refused with 550
#   SMTP_MAILDIR     the base of the Maildirs (SMTP_MAILDIR/bob/new/... after delivery)
#   SMTP_CA_FILE     the CA that signed the server certificate (for "localhost", 127.0.0.1)
# The password, the token key and the certificates are made afresh for each run.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib.sh"
cmd=${1:?usage: peer.sh start|stop DIR}
DIR=${2:?usage: peer.sh start|stop DIR}
DOMAIN=example.test
USER_NAME=alice

make_certs() {
  local d=$DIR/tls
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qv test mail CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/server.pem" >/dev/null 2>&1
  chmod 0644 "$d/server.key"
}

# make_jwt SUB KEY: an HS256 JWT for SUB, valid for two days.
make_jwt() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import base64, hashlib, hmac, json, sys, time
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
sub, key = sys.argv[1], base64.b64decode(sys.argv[2])
now = int(time.time())
head = b64(json.dumps({"alg": "HS256", "typ": "JWT", "kid": "default"}).encode())
body = b64(json.dumps({"sub": sub, "iat": now - 60, "nbf": now - 60, "exp": now + 2 * 86400,
                       "iss": "qv-test"}).encode())
sig = b64(hmac.new(key, (head + "." + body).encode(), hashlib.sha256).digest())
print(head + "." + body + "." + sig)
PY
}

start_dovecot() {
  local run=$DIR/dovecot-run
  mkdir -p "$run" "$DIR/dovecot-state" "$DIR/keys/default/HS256"
  printf '%s:{PLAIN}%s\n' "$USER_NAME" "$PASSWORD" >"$DIR/passwd"
  chmod 0640 "$DIR/passwd"
  chgrp dovecot "$DIR/passwd"
  printf '%s' "$JWT_KEY" >"$DIR/keys/default/HS256/default"
  chgrp -R dovecot "$DIR/keys"
  chmod -R g+rX "$DIR/keys"
  sed -e "s|@DIR@|$DIR|g" "$HERE/dovecot.conf.in" >"$DIR/dovecot.conf"
  sed -e "s|@DIR@|$DIR|g" "$HERE/oauth2.conf.in" >"$DIR/oauth2.conf"
  setsid /usr/sbin/dovecot -F -c "$DIR/dovecot.conf" </dev/null >"$DIR/dovecot.out" 2>&1 &
  echo $! >"$DIR/dovecot.pid"
  wait_file "$run/auth-postfix" 30 "$(cat "$DIR/dovecot.pid")" && return 0
  cat "$DIR/dovecot.out" "$DIR/dovecot.log" >&2 2>/dev/null
  stop_pidfile "$DIR/dovecot.pid"
  return 1
}

start_postfix() {
  local cf=$DIR/postfix
  SMTP_PORT=$(free_port)
  SMTPS_PORT=$(free_port)
  NTLM_PORT=$(free_port)
  PLAIN_PORT=$(free_port)
  mkdir -p "$cf/sasl" "$DIR/mail" "$DIR/queue" "$DIR/data"
  chown postfix "$DIR/data"
  chown 65534:65534 "$DIR/mail"
  # Cyrus SASL for the NTLM smtpd: plaintext secrets in a private sasldb.
  printf 'pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: NTLM CRAM-MD5 LOGIN PLAIN\nsasldb_path: %s\n' \
    "$DIR/sasldb2" >"$cf/sasl/smtpd.conf"
  printf '%s' "$PASSWORD" | saslpasswd2 -p -c -f "$DIR/sasldb2" -u "$DOMAIN" "$USER_NAME"
  chown postfix "$DIR/sasldb2"
  chmod 0600 "$DIR/sasldb2"
  : >"$cf/vmailbox"
  for u in alice bob carol dave; do
    printf '%s@%s %s/\n' "$u" "$DOMAIN" "$u" >>"$cf/vmailbox"
  done
  sed -e "s|@DIR@|$DIR|g" -e "s|@DOMAIN@|$DOMAIN|g" "$HERE/main.cf.in" >"$cf/main.cf"
  sed -e "s|@DIR@|$DIR|g" -e "s|@SMTP_PORT@|$SMTP_PORT|g" -e "s|@SMTPS_PORT@|$SMTPS_PORT|g" \
    -e "s|@NTLM_PORT@|$NTLM_PORT|g" -e "s|@PLAIN_PORT@|$PLAIN_PORT|g" -e "s|@DOMAIN@|$DOMAIN|g" "$HERE/master.cf.in" >"$cf/master.cf"
  # postfix writes its complaints only to a terminal or the log, so show the log on failure.
  postfix -c "$cf" check >"$DIR/postfix-check.log" 2>&1 || { cat "$DIR/postfix-check.log" "$DIR/maillog" >&2 2>/dev/null; return 1; }
  MAIL_CONFIG=$cf setsid /usr/lib/postfix/sbin/master -c "$cf" -d </dev/null >"$DIR/master.out" 2>&1 &
  echo $! >"$DIR/postfix.pid"
  # The master itself binds all four ports (a free port taken by someone else in the
  # meantime fails here, and retry starts over on new ones).
  await_server "$SMTP_PORT" "$DIR/postfix.pid" "$DIR/master.out" "$DIR/maillog" &&
    await_server "$SMTPS_PORT" "$DIR/postfix.pid" "$DIR/master.out" "$DIR/maillog" &&
    await_server "$NTLM_PORT" "$DIR/postfix.pid" "$DIR/master.out" "$DIR/maillog" &&
    await_server "$PLAIN_PORT" "$DIR/postfix.pid" "$DIR/master.out" "$DIR/maillog"
}

case $cmd in
start)
  mkdir -p "$DIR"
  chmod 0755 "$DIR"
  PASSWORD=$(random_secret)
  JWT_KEY=$(/usr/bin/python3 -c 'import base64, secrets; print(base64.b64encode(secrets.token_bytes(32)).decode())')
  OTHER_KEY=$(/usr/bin/python3 -c 'import base64, secrets; print(base64.b64encode(secrets.token_bytes(32)).decode())')
  make_certs
  start_dovecot
  retry 3 start_postfix
  echo "SMTP_PORT=$SMTP_PORT"
  echo "SMTPS_PORT=$SMTPS_PORT"
  echo "SMTP_NTLM_PORT=$NTLM_PORT"
  echo "SMTP_PLAIN_PORT=$PLAIN_PORT"
  echo "SMTP_USER=$USER_NAME"
  echo "SMTP_PASSWORD=$PASSWORD"
  echo "SMTP_XOAUTH2_TOKEN=$(make_jwt "$USER_NAME" "$JWT_KEY")"
  echo "SMTP_BAD_XOAUTH2_TOKEN=$(make_jwt "$USER_NAME" "$OTHER_KEY")"
  echo "SMTP_DOMAIN=$DOMAIN"
  echo "SMTP_MAILDIR=$DIR/mail"
  echo "SMTP_CA_FILE=$DIR/tls/ca.pem"
  ;;
stop)
  stop_pidfile "$DIR/postfix.pid"
  stop_pidfile "$DIR/dovecot.pid"
  ;;
*)
  echo "usage: peer.sh start|stop DIR" >&2
  exit 2
  ;;
esac
