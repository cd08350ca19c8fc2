#!/usr/bin/env bash
# A throw-away Dovecot POP3 server on 127.0.0.1 for tests (runs as root; mail belongs to nobody).
#
#   start-dovecot.sh start DIR PORT [apop|plain] [USER:PASSWORD ...]
#       Writes DIR/dovecot.conf, DIR/users and DIR/mail/USER/{cur,new,tmp}, starts the
#       server and returns once it accepts connections. "plain" leaves APOP out, so the
#       greeting carries no time stamp. Users default to alice:wonderland.
#   start-dovecot.sh start-tls DIR PORT TLS_PORT CERT KEY [apop|plain] [USER:PASSWORD ...]
#       The same with "ssl = required": PORT offers STLS, TLS_PORT speaks TLS from the first
#       byte (pop3s). CERT and KEY are PEM files. Dovecot counts loopback as secure and still
#       lets a client log in there without STLS; its log marks sessions inside TLS with "TLS".
#       Mode "oauth2" adds the oauth2 password database for SASL XOAUTH2 and OAUTHBEARER: it
#       asks $KORVANT_OAUTH2_URL (RFC 7662 introspection, POST) whether a token is active and
#       whose it is; $KORVANT_OAUTH2_MECHANISMS (default "xoauth2 oauthbearer") chooses which
#       of the two are offered. Passwords (plain) stay accepted, so a test sees any attempt.
#   IMAP as well: with $KORVANT_IMAP_PORT set, the server also speaks IMAP there (plain, or
#       STARTTLS when TLS is configured), with IDLE, and the folders Junk and Trash marked by
#       SPECIAL-USE. $KORVANT_IMAP_FOLDERS=junk-email names the Junk folder "Junk Email" and
#       marks nothing; $KORVANT_IMAP_CAPABILITY replaces the capability list Dovecot announces
#       after the log-in (to hide MOVE, UIDPLUS or IDLE from a client; Dovecot still accepts them).
#   start-dovecot.sh deliver DIR USER FILE...   copies message files (CR LF text) into the mailbox
#   start-dovecot.sh deliver-to DIR USER FOLDER FILE...  the same into another folder (Maildir++ name)
#   start-dovecot.sh uidvalidity DIR USER FOLDER VALUE   gives a folder a new UIDVALIDITY
#   start-dovecot.sh restart DIR                         stops the server and starts it again
#   start-dovecot.sh count DIR USER             prints how many messages the mailbox holds
#   start-dovecot.sh stop DIR                   stops the server and waits until it is gone
#
# DIR must be short: Dovecot's unix sockets live below it and their paths are limited
# to about 100 characters.
set -euo pipefail

die() { echo "start-dovecot.sh: $*" >&2; exit 1; }

mail_owner() { echo "$(id -u nobody):$(id -g nobody)"; }

# Listener and TLS lines: plain servers keep pop3s switched off.
tls_config() {
  local tls_port=$1 cert=$2 key=$3
  if [ -z "$tls_port" ]; then
    printf 'ssl = no\n'
    return
  fi
  printf 'ssl = required\nssl_cert = <%s\nssl_key = <%s\n' "$cert" "$key"
}

# Closes the passwd-file block early and opens the oauth2 one when OAuth is asked for.
oauth2_passdb() {
  local dir=$1 mechanisms=$2
  case " $mechanisms " in *" xoauth2 "* | *" oauthbearer "*) ;; *) return ;; esac
  cat >"$dir/oauth2.conf.ext" <<OAUTH
introspection_mode = post
introspection_url = ${KORVANT_OAUTH2_URL:?KORVANT_OAUTH2_URL is needed for oauth2}
username_attribute = username
active_attribute = active
active_value = true
force_introspection = yes
OAUTH
  printf '  mechanisms = plain apop\n}\npassdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = %s/oauth2.conf.ext' "$dir"
}

# The IMAP side, when $KORVANT_IMAP_PORT asks for it: its listener, the folders and what
# Dovecot announces.
imap_config() {
  [ -n "${KORVANT_IMAP_PORT:-}" ] || return 0
  local junk=Junk junk_use='\Junk' trash=Trash trash_use='\Trash'
  if [ "${KORVANT_IMAP_FOLDERS:-}" = junk-email ]; then
    junk="Junk Email" junk_use="" trash="Deleted Items" trash_use=""
  fi
  cat <<IMAP
namespace inbox {
  inbox = yes
  mailbox "$junk" {
    auto = subscribe
    ${junk_use:+special_use = $junk_use}
  }
  mailbox "$trash" {
    auto = subscribe
    ${trash_use:+special_use = $trash_use}
  }
}
${KORVANT_IMAP_CAPABILITY:+imap_capability = $KORVANT_IMAP_CAPABILITY}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $KORVANT_IMAP_PORT
  }
  inet_listener imaps {
    port = 0
  }
}
IMAP
}

write_config() {
  local dir=$1 port=$2 mechanisms=$3 tls_port=${4:-} cert=${5:-} key=${6:-}
  cat >"$dir/dovecot.conf" <<CONF
instance_name = korvant-test-$port
base_dir = $dir/r
state_dir = $dir/s
protocols = pop3${KORVANT_IMAP_PORT:+ imap}
listen = 127.0.0.1
$(tls_config "$tls_port" "$cert" "$key")
disable_plaintext_auth = no
auth_mechanisms = $mechanisms
auth_failure_delay = 0
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
debug_log_path = $dir/dovecot.log
auth_verbose = yes
login_greeting = POP3 test server ready.
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
$(oauth2_passdb "$dir" "$mechanisms")
}
userdb {
  driver = static
  args = uid=$(id -u nobody) gid=$(id -g nobody) home=$dir/mail/%u
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = ${tls_port:-0}
    ssl = yes
  }
}
$(imap_config)
CONF
}

wait_for_port() {
  local port=$1
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

start() {
  local dir=$1 port=$2 mode=${3:-apop}
  shift 3 || shift $#
  start_server "$dir" "$port" "$mode" "" "" "" "$@"
}

start_tls() {
  local dir=$1 port=$2 tls_port=$3 cert=$4 key=$5 mode=${6:-apop}
  shift 6 || shift $#
  [ -r "$cert" ] && [ -r "$key" ] || die "cannot read $cert or $key"
  start_server "$dir" "$port" "$mode" "$tls_port" "$cert" "$key" "$@"
}

start_server() {
  local dir=$1 port=$2 mode=$3 tls_port=$4 cert=$5 key=$6
  shift 6
  [ ${#dir} -le 60 ] || die "DIR is too long for Dovecot's sockets: $dir"
  command -v dovecot >/dev/null || die "dovecot is not installed"
  local mechanisms="plain apop"
  [ "$mode" = plain ] && mechanisms="plain"
  [ "$mode" = oauth2 ] && mechanisms="plain ${KORVANT_OAUTH2_MECHANISMS:-xoauth2 oauthbearer}"
  mkdir -p "$dir/r" "$dir/s" "$dir/mail"
  chmod 755 "$dir"  # the auth process (user dovecot) reads the users file below it
  : >"$dir/users"
  local users=("$@")
  [ ${#users[@]} -gt 0 ] || users=(alice:wonderland)
  for entry in "${users[@]}"; do
    local user=${entry%%:*} password=${entry#*:}
    echo "$user:{PLAIN}$password" >>"$dir/users"
    mkdir -p "$dir/mail/$user/cur" "$dir/mail/$user/new" "$dir/mail/$user/tmp"
  done
  chmod 644 "$dir/users"
  chown -R "$(mail_owner)" "$dir/mail"
  write_config "$dir" "$port" "$mechanisms" "$tls_port" "$cert" "$key"
  # The daemon must not hold the caller's output open (a caller reading it would wait for ever).
  dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/start.log" 2>&1 ||
    die "dovecot did not start: $(cat "$dir/start.log")"
  for listening in "$port" $tls_port ${KORVANT_IMAP_PORT:-}; do
    wait_for_port "$listening" || die "dovecot does not listen on port $listening (see $dir/dovecot.log)"
  done
}

deliver() {
  local dir=$1 user=$2
  shift 2
  deliver_into "$dir" "$user" "" "$@"
}

# FOLDER empty: INBOX; otherwise the folder's Maildir++ name without its dot ("Junk").
deliver_into() {
  local dir=$1 user=$2 folder=$3
  shift 3
  local maildir=$dir/mail/$user
  [ -z "$folder" ] || maildir=$maildir/.$folder
  mkdir -p "$maildir/tmp" "$maildir/new" "$maildir/cur"
  # Everything is the mail user's before Dovecot can see it: a recursive chown afterwards
  # would race with Dovecot moving the same files from new/ to cur/.
  local owner
  owner=$(mail_owner)
  chown "$owner" "$dir/mail/$user" "$maildir" "$maildir/tmp" "$maildir/new" "$maildir/cur"
  local seqfile=$dir/delivered seq
  seq=$(cat "$seqfile" 2>/dev/null || echo 0)
  for file in "$@"; do
    seq=$((seq + 1))
    # Dovecot numbers new mail in the order of the names; a fixed time and a padded
    # sequence number keep that the delivery order.
    local name
    name=$(printf '1000000000.M%09dP1.korvant-test' "$seq")
    cp "$file" "$maildir/tmp/$name"
    chown "$owner" "$maildir/tmp/$name"
    mv "$maildir/tmp/$name" "$maildir/new/$name"
  done
  echo "$seq" >"$seqfile"
}

uidvalidity() {
  local dir=$1 user=$2 folder=$3 value=$4
  doveadm -c "$dir/dovecot.conf" mailbox update -u "$user" --uid-validity "$value" "$folder"
}

restart() {
  local dir=$1
  stop "$dir"
  dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/start.log" 2>&1 ||
    die "dovecot did not start again: $(cat "$dir/start.log")"
  local port
  for port in $(sed -n 's/^ *port = \([1-9][0-9]*\)$/\1/p' "$dir/dovecot.conf"); do
    wait_for_port "$port" || die "dovecot does not listen on port $port again"
  done
}

count() {
  local dir=$1 user=$2
  find "$dir/mail/$user/new" "$dir/mail/$user/cur" -type f | wc -l
}

stop() {
  local dir=$1 pidfile=$1/r/master.pid
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  # A new server on the same base_dir fails while the old master still exits.
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  die "dovecot (pid $pid) did not stop"
}

command=${1:-}
shift || true
case "$command" in
  start) [ $# -ge 2 ] || die "usage: start DIR PORT [apop|plain] [USER:PASSWORD ...]"; start "$@" ;;
  start-tls)
    [ $# -ge 5 ] || die "usage: start-tls DIR PORT TLS_PORT CERT KEY [apop|plain] [USER:PASSWORD ...]"
    start_tls "$@"
    ;;
  deliver) [ $# -ge 3 ] || die "usage: deliver DIR USER FILE..."; deliver "$@" ;;
  deliver-to) [ $# -ge 4 ] || die "usage: deliver-to DIR USER FOLDER FILE..."; deliver_into "$@" ;;
  uidvalidity) [ $# -eq 4 ] || die "usage: uidvalidity DIR USER FOLDER VALUE"; uidvalidity "$@" ;;
  restart) [ $# -eq 1 ] || die "usage: restart DIR"; restart "$@" ;;
  count) [ $# -eq 2 ] || die "usage: count DIR USER"; count "$@" ;;
  stop) [ $# -eq 1 ] || die "usage: stop DIR"; stop "$@" ;;
  *) die "usage: start|start-tls|deliver|deliver-to|uidvalidity|restart|count|stop ..." ;;
esac
