#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for SECONDS with a seed corpus from tests/fixtures, fuzz/seeds and the dev
# corpus beside the repository. Exits non-zero when any target found a crash, a leak, a
# broken property or an input slower than the time-out; the inputs are kept under
# BUILD_DIR/artifacts/ for a regression test.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     (targets: filter decode settings handicaps pop3 auth_results imap list_footer sent_mail tokens)
#   FUZZ_PARALLEL=2 scripts/fuzz.sh 600     (two targets at a time)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(filter decode settings handicaps pop3 auth_results imap list_footer sent_mail tokens)
BUILD_DIR=${BUILD_DIR:-build-fuzz}
PARALLEL=${FUZZ_PARALLEL:-1}
CORPUS=${KORVANT_CORPUS:-../shared/corpus}

# ---- Toolchain and build -------------------------------------------------------------------
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANT_FUZZ=ON -DKORVANT_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target fuzz_all -j"$(nproc)"

# ---- Seeds ---------------------------------------------------------------------------------
SEEDS="$BUILD_DIR/seeds"
rm -rf "$SEEDS"
mkdir -p "$SEEDS"/{filter,decode,settings,handicaps,pop3,auth_results,imap,list_footer,sent_mail,tokens}
while IFS= read -r f; do
  cp "$f" "$SEEDS/filter/$(echo "${f#tests/fixtures/}" | tr / -)"
done < <(find tests/fixtures -name '*.eml')
if [ -d "$CORPUS/spam" ]; then
  i=0
  for f in "$CORPUS"/spam/*.eml "$CORPUS"/ham/*.eml; do
    cp "$f" "$SEEDS/filter/corpus-$((i++))"
  done
fi
for t in decode settings handicaps pop3 auth_results imap; do
  [ -d "fuzz/seeds/$t" ] && cp fuzz/seeds/"$t"/* "$SEEDS/$t/"
done
# Message files as the server and the decoder meet them.
cp "$SEEDS"/filter/*.eml "$SEEDS/decode/"
# Mail with and without List-* fields and footers, as the learner reads it.
cp "$SEEDS"/filter/* "$SEEDS/list_footer/"
cp "$SEEDS"/filter/* "$SEEDS/sent_mail/"
cp "$SEEDS"/filter/* "$SEEDS/tokens/"

declare -A MAX_LEN=([filter]=65536 [decode]=8192 [settings]=16384 [handicaps]=16384 [pop3]=4096 [auth_results]=8192 [imap]=8192 [list_footer]=65536 [sent_mail]=65536 [tokens]=65536)
declare -A DICT=([pop3]=fuzz/pop3.dict [imap]=fuzz/imap.dict)

run_target() {
  local t=$1
  local bin="$BUILD_DIR/fuzz/fuzz_$t"
  local live="$BUILD_DIR/corpus/$t"     # inputs found so far; kept between runs
  local out="$BUILD_DIR/artifacts/$t"
  mkdir -p "$live" "$out"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=4096 -max_len="${MAX_LEN[$t]}"
              -print_final_stats=1 -artifact_prefix="$out/")
  [ -n "${DICT[$t]:-}" ] && args+=(-dict="${DICT[$t]}")
  echo "fuzz: $t for ${SECONDS_EACH}s"
  # libFuzzer stops at the first finding; its exit status says whether there was one.
  if "$bin" "${args[@]}" "$live" "$SEEDS/$t" > "$BUILD_DIR/fuzz-$t.log" 2>&1; then
    echo "fuzz: $t clean ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$BUILD_DIR/fuzz-$t.log" | cut -d' ' -f2) runs)"
  else
    echo "fuzz: $t FOUND A PROBLEM, see $BUILD_DIR/fuzz-$t.log and $out/"
    grep -m3 -E 'ERROR|SUMMARY|Test unit written' "$BUILD_DIR/fuzz-$t.log" || true
    return 1
  fi
}

status=0
pids=()
for t in "${TARGETS[@]}"; do
  [ -x "$BUILD_DIR/fuzz/fuzz_$t" ] || { echo "fuzz: no target $t"; status=1; continue; }
  run_target "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
