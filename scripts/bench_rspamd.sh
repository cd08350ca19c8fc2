# Sourced by scripts/bench.sh: rspamd from Debian on loopback with a local-only configuration
# (no DNS-based modules, no Redis, one normal worker, the resolver pointed at a loopback port
# where nothing listens), so no query leaves the machine.
#
# Needs WORK, CORE and die() from bench.sh. Sets RSPAMD_PID while rspamd runs.

RSPAMD_PORT=${RSPAMD_PORT:-17834}
RSPAMD_CONTROL_PORT=${RSPAMD_CONTROL_PORT:-17835}
RSPAMD_PID=""

# Modules that ask DNS, Redis or the internet, or keep state between messages.
RSPAMD_OFF_MODULES=(rbl surbl emails dkim dkim_signing spf dmarc arc fuzzy_check asn dcc mx_check
  multimap whitelist once_received url_redirector reputation neural ratelimit greylist replies
  history_redis rspamd_update spamtrap p0f external_services antivirus metadata_exporter
  clickhouse elastic bimi aws_s3 metric_exporter dynamic_conf)

rspamd_configure() {  # tree
  local tree=$1 conf=$1/etc
  mkdir -p "$tree"
  cp -a /etc/rspamd "$conf"
  mkdir -p "$tree/run" "$tree/db" "$tree/log"
  chown -R _rspamd:_rspamd "$tree/run" "$tree/db" "$tree/log"
  printf 'bind_socket = "127.0.0.1:%s";\ncount = 1;\n' "$RSPAMD_PORT" > "$conf/override.d/worker-normal.inc"
  printf 'bind_socket = "127.0.0.1:%s";\ncount = 1;\n' "$RSPAMD_CONTROL_PORT" > "$conf/override.d/worker-controller.inc"
  echo 'count = -1;' > "$conf/override.d/worker-proxy.inc"
  echo 'filters = "chartable,regexp";' > "$conf/override.d/options.inc"
  echo 'dns { nameserver = ["127.0.0.1:53"]; }' > "$conf/local.d/options.inc"
  local module
  for module in "${RSPAMD_OFF_MODULES[@]}"; do echo 'enabled = false;' > "$conf/local.d/$module.conf"; done
  printf 'helo_enabled = false;\nhostname_enabled = false;\nfrom_enabled = false;\nmid_enabled = false;\n' \
    > "$conf/local.d/hfilter.conf"
  # Local copies of the maps the package would otherwise fetch.
  echo 'file = ["${CONFDIR}/maps.d/mime_types.inc"];' > "$conf/override.d/mime_types.conf"
  echo 'source { url = ["${CONFDIR}/maps.d/mid.inc"]; }' > "$conf/override.d/mid.conf"
  printf '%s\n' 'phishtank_enabled = false;' 'openphish_enabled = false;' \
    'exceptions { REDIRECTOR_FALSE = ["${CONFDIR}/maps.d/redirectors.inc"]; }' > "$conf/override.d/phishing.conf"
}

rspamd_vars() {  # tree
  echo "--var=CONFDIR=$1/etc --var=LOCAL_CONFDIR=$1/etc --var=DBDIR=$1/db --var=RUNDIR=$1/run --var=LOGDIR=$1/log"
}

# The worker is ready once it has loaded the Hyperscan database its helper compiled.
rspamd_start() {  # tree
  local tree=$1
  # shellcheck disable=SC2046
  taskset -c "$CORE" rspamd -f -u _rspamd -g _rspamd -c "$tree/etc/rspamd.conf" $(rspamd_vars "$tree") \
    > "$tree/log/stdout" 2>&1 &
  RSPAMD_PID=$!
  for _ in $(seq 1 600); do
    grep -q '(normal).*hyperscan database .* has been loaded' "$tree/log/rspamd.log" 2>/dev/null && return 0
    kill -0 "$RSPAMD_PID" 2>/dev/null || die "rspamd stopped (see $tree/log)"
    sleep 0.5
  done
  die "rspamd's worker did not load its rules within 300 s (see $tree/log)"
}

rspamd_stop() {
  [ -n "$RSPAMD_PID" ] || return 0
  kill "$RSPAMD_PID" 2>/dev/null || true
  wait "$RSPAMD_PID" 2>/dev/null || true
  RSPAMD_PID=""
}

rspamd_processes() { ps -o pid= --ppid "$RSPAMD_PID"; echo "$RSPAMD_PID"; }

# The scanning (normal) workers.
rspamd_workers() {
  local pid
  for pid in $(rspamd_processes); do
    grep -q 'normal process' "/proc/$pid/cmdline" 2>/dev/null && echo "$pid"
  done
  return 0
}

# Clock ticks of user and system time of the scanning workers.
rspamd_worker_ticks() {
  local pid total=0
  for pid in $(rspamd_workers); do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}

# Peak resident memory of the scanning worker in MB (its main process, controller and
# Hyperscan helper hold about as much again each, much of it shared).
rspamd_peak_mb() {
  local pid peak=0
  for pid in $(rspamd_workers); do peak=$((peak + $(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"))); done
  echo $(((peak + 512) / 1024))
}

# Starts rspamd for the passes below.
rspamd_begin() {
  RSPAMD_TREE=$WORK/rspamd
  rspamd_configure "$RSPAMD_TREE"
  rspamd_start "$RSPAMD_TREE"
}

# One scan of every message of messages.txt with 8 requests in flight; sets r_wall, r_cpu,
# r_spam and r_ham and writes the task times (ms) to $WORK/rspamd-PASS.ms.
rspamd_pass() {  # pass
  local log_lines ticks_before start
  log_lines=$(wc -l < "$RSPAMD_TREE/log/rspamd.log")
  ticks_before=$(rspamd_worker_ticks)
  start=$EPOCHREALTIME
  taskset -c "$CORE" xargs rspamc -h "127.0.0.1:$RSPAMD_PORT" -n 8 -t 120 < "$WORK/messages.txt" > "$WORK/rspamd.out"
  r_wall=$(calc "$EPOCHREALTIME - $start")
  r_cpu=$(calc "($(rspamd_worker_ticks) - $ticks_before) / $(getconf CLK_TCK)")
  tail -n +"$((log_lines + 1))" "$RSPAMD_TREE/log/rspamd.log" | sed -n 's/.*, time: \([0-9.]*\)ms, dns req: .*/\1/p' \
    > "$WORK/rspamd-$1.ms"
  r_spam=$(awk '/^Results for file:/ {spam = $4 ~ /\/spam\//} /^Spam: true/ && spam {n++} END {print n + 0}' "$WORK/rspamd.out")
  r_ham=$(awk '/^Results for file:/ {ham = $4 ~ /\/ham\//} /^Spam: false/ && ham {n++} END {print n + 0}' "$WORK/rspamd.out")
}

# Stops rspamd; sets r_rss and fails the run if any pass asked DNS.
rspamd_end() {
  r_rss=$(rspamd_peak_mb)
  rspamd_stop
  if grep -q 'dns req: [1-9]' "$RSPAMD_TREE/log/rspamd.log"; then
    die "rspamd sent DNS queries (see $RSPAMD_TREE/log/rspamd.log)"
  fi
}
