#!/usr/bin/env bash
# Filters the whole dev corpus (spam and ham) with `korvant filter --batch --no-network`
# (learning filter off, and on after learning the corpus), with SpamAssassin 4 (spamd with
# local tests only, one child) and with rspamd (local-only configuration, one worker;
# scripts/bench_rspamd.sh), all pinned to one core, and prints messages per wall- and
# CPU-second, the ratios, per-message times and peak memory.
#
# The machine's speed drifts, so rspamd and KORVANT take turns: BENCH_ROUNDS rounds (5) of
# one rspamd pass and the two KORVANT runs. Every figure is the median over the rounds and
# every ratio the median of the rounds' ratios. SpamAssassin, a hundred times slower, runs
# once.
#
#   scripts/bench.sh [CORPUS]        (default ../shared/corpus; BUILD_DIR=build-bench;
#                                     PLOT=where the scaling plot goes, default
#                                     $BUILD_DIR/scaling.png; PLOT=docs/scaling.png renews
#                                     the README's)
#
# SpamAssassin comes from Debian's packages, with the rules the package ships (no
# sa-update: the machine has no internet). Bayes is off so that every message meets the
# same rules whatever came before it. Network tests are off on every side.
set -euo pipefail
cd "$(dirname "$0")/.."

CORPUS=$(realpath "${1:-../shared/corpus}")
BUILD_DIR=${BUILD_DIR:-build-bench}
CORE=${BENCH_CORE:-0}
ROUNDS=${BENCH_ROUNDS:-5}
SPAMD_PORT=${SPAMD_PORT:-17833}

die() { echo "bench: $*" >&2; exit 1; }
[ -d "$CORPUS/spam" ] && [ -d "$CORPUS/ham" ] || die "no spam/ and ham/ under $CORPUS"

# ---- Tools ---------------------------------------------------------------------------------
need=()
command -v spamassassin >/dev/null || need+=(spamassassin)
command -v spamd >/dev/null || [ -x /usr/sbin/spamd ] || need+=(spamd)
command -v rspamd >/dev/null || need+=(rspamd)
command -v spamc >/dev/null || need+=(spamc)
[ -x /usr/bin/time ] || need+=(time)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
export PATH=$PATH:/usr/sbin
# shellcheck source=scripts/bench_rspamd.sh
. scripts/bench_rspamd.sh

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANT_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target korvant -j"$(nproc)" >/dev/null
KORVANT=$(realpath "$BUILD_DIR/src/app/korvant")

WORK=$(mktemp -d /tmp/korvant-bench-XXXXXX)
chmod 755 "$WORK"  # spamd reads its configuration as nobody
SPAMD_PID=""
cleanup() {
  [ -n "$SPAMD_PID" ] && kill "$SPAMD_PID" 2>/dev/null || true
  rspamd_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

# Only the messages: the corpus folder also holds its manifest and notes.
mkdir -p "$WORK/corpus" "$WORK/data"
ln -s "$CORPUS/spam" "$WORK/corpus/spam"
ln -s "$CORPUS/ham" "$WORK/corpus/ham"
find -L "$WORK/corpus" -type f | sort > "$WORK/messages.txt"
MESSAGES=$(wc -l < "$WORK/messages.txt")

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }

# Fields of /usr/bin/time -v.
time_field() { sed -n "s/^[[:space:]]*$2: //p" "$1" | head -n1; }
cpu_seconds() { calc "$(time_field "$1" 'User time (seconds)') + $(time_field "$1" 'System time (seconds)')"; }
peak_mb() { calc "$(time_field "$1" 'Maximum resident set size (kbytes)') / 1024" | xargs printf '%.0f'; }
percentile() {  # file of numbers, fraction
  sort -n "$1" | awk -v p="$2" '{v[NR]=$1} END {i=int(NR*p+0.999999); if (i<1) i=1; printf "%.1f", v[i]}'
}

echo "bench: $MESSAGES messages from $CORPUS, pinned to core $CORE of $(nproc); load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- KORVANT -------------------------------------------------------------------------------
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n1; }

# One pinned batch run over DATA_DIR's settings; appends its figures to the arrays GROUP_wall,
# _cpu, _rss, _p50, _p99 and _max and leaves the summary lines in $WORK/GROUP.out.
korvant_run() {  # group data-dir
  local group=$1 data=$2 start done
  local -n wall=${group}_wall cpu=${group}_cpu rss=${group}_rss p50=${group}_p50 p99=${group}_p99 max=${group}_max
  start=$EPOCHREALTIME
  /usr/bin/time -v -o "$WORK/$group.time" taskset -c "$CORE" \
    "$KORVANT" filter --batch "$WORK/corpus" --summary --no-network --data-dir "$data" > "$WORK/$group.out"
  wall+=("$(calc "$EPOCHREALTIME - $start")")
  cpu+=("$(cpu_seconds "$WORK/$group.time")")
  rss+=("$(peak_mb "$WORK/$group.time")")
  grep -P '\t[0-3]\t' "$WORK/$group.out" | awk -F'\t' '{print $5}' > "$WORK/$group.ms"
  done=$(wc -l < "$WORK/$group.ms")
  [ "$done" -eq "$MESSAGES" ] || die "korvant filtered $done of $MESSAGES messages"
  p50+=("$(percentile "$WORK/$group.ms" 0.50)")
  p99+=("$(percentile "$WORK/$group.ms" 0.99)")
  max+=("$(percentile "$WORK/$group.ms" 1)")
}
k_wall=(); k_cpu=(); k_rss=(); k_p50=(); k_p99=(); k_max=()
kl_wall=(); kl_cpu=(); kl_rss=(); kl_p50=(); kl_p99=(); kl_max=()

# The learning filter learns the corpus itself (its verdicts are then no measure of
# accuracy; only the cost of asking it counts here).
mkdir -p "$WORK/data-learning"
"$KORVANT" config set EnableBayesianFilter 1 --data-dir "$WORK/data-learning" >/dev/null 2>&1
"$KORVANT" learn --spam "$CORPUS/spam" --ham "$CORPUS/ham" --data-dir "$WORK/data-learning" >/dev/null 2>&1 ||
  die "korvant learn failed"

# ---- SpamAssassin --------------------------------------------------------------------------
# The site configuration as installed (plugins, compiled rules), Bayes and auto-learning off.
cp -r /etc/spamassassin "$WORK/sa-site"
printf 'use_bayes 0\nbayes_auto_learn 0\n' >> "$WORK/sa-site/local.cf"
mkdir -p "$WORK/sa-home"
chmod 777 "$WORK/sa-home"
/usr/bin/time -v -o "$WORK/spamd.time" taskset -c "$CORE" \
  spamd -L -x -u nobody -H "$WORK/sa-home" --siteconfigpath="$WORK/sa-site" \
  -i "127.0.0.1:$SPAMD_PORT" -A 127.0.0.1 -m 1 --min-children=1 --min-spare=1 --max-spare=1 \
  -r "$WORK/spamd.pid" -s stderr 2> "$WORK/spamd.log" &
TIME_PID=$!
for _ in $(seq 1 300); do
  timeout 5 spamc -d 127.0.0.1 -p "$SPAMD_PORT" -K >/dev/null 2>&1 && break
  sleep 0.2
done
timeout 5 spamc -d 127.0.0.1 -p "$SPAMD_PORT" -K >/dev/null 2>&1 || die "spamd did not start (see $WORK/spamd.log)"
SPAMD_PID=$(cat "$WORK/spamd.pid")

: > "$WORK/sa.ms"
: > "$WORK/sa.out"
start=$EPOCHREALTIME
while read -r message; do
  t0=$EPOCHREALTIME
  verdict=$(taskset -c "$CORE" spamc -d 127.0.0.1 -p "$SPAMD_PORT" -t 120 -c < "$message" || true)
  calc "($EPOCHREALTIME - $t0) * 1000" >> "$WORK/sa.ms"
  echo >> "$WORK/sa.ms"
  printf '%s\t%s\n' "$message" "$verdict" >> "$WORK/sa.out"
done < "$WORK/messages.txt"
s_wall=$(calc "$EPOCHREALTIME - $start")
kill "$SPAMD_PID"
wait "$TIME_PID" || true
SPAMD_PID=""
s_cpu=$(cpu_seconds "$WORK/spamd.time")
s_rss=$(peak_mb "$WORK/spamd.time")
s_p50=$(percentile "$WORK/sa.ms" 0.50)
s_p99=$(percentile "$WORK/sa.ms" 0.99)
s_spam=$(awk -F'\t' '$1 ~ /\/spam\// { split($2, s, "/"); if (s[1] + 0 >= s[2] + 0) n++ } END {print n + 0}' "$WORK/sa.out")
s_ham=$(awk -F'\t' '$1 ~ /\/ham\// { split($2, s, "/"); if (s[1] + 0 < s[2] + 0) n++ } END {print n + 0}' "$WORK/sa.out")

# ---- rspamd and KORVANT, in turns ----------------------------------------------------------
rspamd_begin
r_wall_all=(); r_cpu_all=(); r_p50_all=(); r_p99_all=(); r_max_all=()
cpu_ratio=(); cpu_ratio_learning=(); wall_ratio=(); wall_ratio_learning=()
for round in $(seq 1 "$ROUNDS"); do
  rspamd_pass "$round"
  r_wall_all+=("$r_wall"); r_cpu_all+=("$r_cpu")
  r_p50_all+=("$(percentile "$WORK/rspamd-$round.ms" 0.50)")
  r_p99_all+=("$(percentile "$WORK/rspamd-$round.ms" 0.99)")
  r_max_all+=("$(percentile "$WORK/rspamd-$round.ms" 1)")
  korvant_run k "$WORK/data"
  scripts/check-summary.sh "$KORVANT" "$CORPUS" "$WORK/k.out" >/dev/null || die "korvant's verdicts changed"
  korvant_run kl "$WORK/data-learning"
  cpu_ratio+=("$(calc "$r_cpu / ${k_cpu[-1]}")"); cpu_ratio_learning+=("$(calc "$r_cpu / ${kl_cpu[-1]}")")
  wall_ratio+=("$(calc "$r_wall / ${k_wall[-1]}")"); wall_ratio_learning+=("$(calc "$r_wall / ${kl_wall[-1]}")")
  echo "bench: round $round: rspamd $r_cpu CPU-s, KORVANT ${k_cpu[-1]}, with learning ${kl_cpu[-1]}"
done
rspamd_end
echo "check-summary: $MESSAGES verdicts unchanged in every round"
k_spam=$(grep -P '/spam/[^\t]*\t[23]\t' -c "$WORK/k.out" || true)
k_ham=$(grep -P '/ham/[^\t]*\t[01]\t' -c "$WORK/k.out" || true)

# ---- Report --------------------------------------------------------------------------------
rate() { calc "$MESSAGES / $1" | xargs printf '%.1f'; }
times() { printf '%.1fx' "$1"; }
spam_total=$(grep -c '/spam/' "$WORK/messages.txt")
ham_total=$(grep -c '/ham/' "$WORK/messages.txt")
k_rate=$(rate "$(median "${k_wall[@]}")"); kl_rate=$(rate "$(median "${kl_wall[@]}")")
r_rate=$(rate "$(median "${r_wall_all[@]}")"); s_rate=$(rate "$s_wall")
k_cpu_rate=$(rate "$(median "${k_cpu[@]}")"); kl_cpu_rate=$(rate "$(median "${kl_cpu[@]}")")
r_cpu_rate=$(rate "$(median "${r_cpu_all[@]}")"); s_cpu_rate=$(rate "$s_cpu")
echo
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), one core used, load average $(cut -d' ' -f1 /proc/loadavg)"
echo "Command: scripts/bench.sh  ($MESSAGES messages: $spam_total spam, $ham_total ham; $ROUNDS rounds)"
echo
echo "| | KORVANT | KORVANT, learning on | SpamAssassin 4 (spamd -L) | rspamd 3.4 (local only) | KORVANT vs SpamAssassin | KORVANT vs rspamd | learning on vs rspamd |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
printf '| messages per wall-second | %s | %s | %s | %s | %s | %s | %s |\n' "$k_rate" "$kl_rate" "$s_rate" "$r_rate" \
  "$(times "$(calc "$k_rate / $s_rate")")" "$(times "$(median "${wall_ratio[@]}")")" \
  "$(times "$(median "${wall_ratio_learning[@]}")")"
printf '| messages per CPU-second | %s | %s | %s | %s | %s | %s | %s |\n' "$k_cpu_rate" "$kl_cpu_rate" "$s_cpu_rate" \
  "$r_cpu_rate" "$(times "$(calc "$k_cpu_rate / $s_cpu_rate")")" "$(times "$(median "${cpu_ratio[@]}")")" \
  "$(times "$(median "${cpu_ratio_learning[@]}")")"
printf '| per message p50 / p99 (ms) | %s / %s | %s / %s | %s / %s | %s / %s | | | |\n' \
  "$(median "${k_p50[@]}")" "$(median "${k_p99[@]}")" "$(median "${kl_p50[@]}")" "$(median "${kl_p99[@]}")" \
  "$s_p50" "$s_p99" "$(median "${r_p50_all[@]}")" "$(median "${r_p99_all[@]}")"
printf '| slowest message (ms) | %s | %s | | %s | | | |\n' "$(median "${k_max[@]}")" "$(median "${kl_max[@]}")" \
  "$(median "${r_max_all[@]}")"
printf '| peak RSS (MB) | %s | %s | %s | %s | | | |\n' "$(median "${k_rss[@]}")" "$(median "${kl_rss[@]}")" "$s_rss" "$r_rss"
printf '| spam called spam | %s of %s (level 2-3) | | %s of %s | %s of %s | | | |\n' "$k_spam" "$spam_total" "$s_spam" \
  "$spam_total" "$r_spam" "$spam_total"
printf '| ham called ham | %s of %s (level 0-1) | | %s of %s | %s of %s | | | |\n' "$k_ham" "$ham_total" "$s_ham" \
  "$ham_total" "$r_ham" "$ham_total"
echo
echo "Each rspamd and KORVANT figure is the median of $ROUNDS rounds, each ratio the median of the"
echo "rounds' ratios. KORVANT times are the filter's own per message, its CPU time and memory"
echo "those of the whole process; SpamAssassin's are spamc round trips (spamd keeps its rules"
echo "loaded), its CPU time that of spamd and its child; rspamd's are its task log's time per"
echo "message (8 requests in flight from rspamc), its CPU time that of its scanning worker, and so"
echo "is its memory. Worst rounds: KORVANT p99 $(largest "${k_p99[@]}") / slowest $(largest "${k_max[@]}") ms, with learning $(largest "${kl_p99[@]}") / $(largest "${kl_max[@]}") ms; ratios per round (CPU): $(printf '%.2f ' "${cpu_ratio[@]}")with learning $(printf '%.2f ' "${cpu_ratio_learning[@]}")"

# ---- Scaling -------------------------------------------------------------------------------
# Generated newsletters from 1 KB to 1 MB, and the corpus filtered by 1, 2 and 7 threads of
# one process (on all cores: this part is not pinned).
if cmake --build "$BUILD_DIR" --target korvant_bench -j"$(nproc)" >/dev/null 2>&1; then
  echo
  echo "Scaling ($(nproc) cores; $BUILD_DIR/bench/korvant_bench):"
  echo
  KORVANT_CORPUS="$CORPUS" "$BUILD_DIR/bench/korvant_bench" --benchmark_filter='BM_Pipeline(Synthetic|Threads)' \
    --benchmark_min_time=0.5 --benchmark_format=json > "$WORK/scaling.json" 2>/dev/null
  # The README's plot is renewed only when asked, so a bench run leaves the tree clean.
  plot=${PLOT:-$BUILD_DIR/scaling.png}
  mkdir -p "$(dirname "$plot")"
  scripts/bench_scaling.py "$WORK/scaling.json" "$plot"
  echo "Scaling plot: $plot"
else
  echo "bench: no korvant_bench (Google Benchmark missing); scaling skipped"
fi
