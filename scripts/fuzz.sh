#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, its own build folder) and runs each for
# a bounded time on its seed corpus, as many at once as there are cores.  A
# crash ends that target's run with its input kept under
# BUILD/crashes/<target>/ and fails the script; turn it into a regression test.
#   scripts/fuzz.sh [BUILD] [--build-only]   FUZZ_SECONDS=N per target (default 60)
#   FUZZ_TARGETS="dispatcher print_job" limits the run to those targets.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-fuzz}
BUILD_ONLY=0
[ "${2:-}" = --build-only ] && BUILD_ONLY=1
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
cd "$ROOT"

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_UNITY_BUILD=ON -DTAVREL_FUZZ=ON >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target fuzz_all
[ $BUILD_ONLY -eq 1 ] && exit 0

# The same list as the build's (first word of each line).
TARGETS=${FUZZ_TARGETS:-$(awk '!/^[[:space:]]*(#|$)/ {print $1}' fuzz/targets.txt)}
SEEDS=$BUILD/seeds
rm -rf "$SEEDS"
"$BUILD/fuzz/fuzz_seeds" "$SEEDS"

# Input sizes: a print package needs room for a small ZIP; the registry frame
# stays below a socket buffer.
max_len() {
  case "$1" in
    print_job|job_group) echo 65536 ;;
    dispatcher) echo 65536 ;;
    registry_frame) echo 8192 ;;
    *) echo 16384 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target: its verdict goes to BUILD/fuzz-<target>.result, read below.
run_one() {
  local t=$1 corpus=$BUILD/corpus/$1 crashes=$BUILD/crashes/$1 log=$BUILD/fuzz-$1.log
  mkdir -p "$corpus" "$crashes"
  if "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -max_len="$(max_len "$t")" -timeout=25 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$SEEDS/$t" \
       >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $t: ${execs:-?} executions in ${SECONDS_EACH} s, no finding" >"$BUILD/fuzz-$t.result"
  else
    echo "FINDING" >"$BUILD/fuzz-$t.result"
  fi
}

# Each fuzzer is one process on one core: run as many at once as there are
# cores, so the whole run takes FUZZ_SECONDS times (targets / cores).
running=0
for t in $TARGETS; do
  rm -f "$BUILD/fuzz-$t.result"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in $TARGETS; do
  if grep -q '^fuzz ' "$BUILD/fuzz-$t.result" 2>/dev/null; then
    cat "$BUILD/fuzz-$t.result"
  else
    echo "fuzz $t: FINDING (see $BUILD/fuzz-$t.log and $BUILD/crashes/$t/)" >&2
    tail -40 "$BUILD/fuzz-$t.log" >&2
    status=1
  fi
done
exit $status
