#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, its own build folder) and runs each for
# a bounded time on its seed corpus.  A crash stops the run with its input
# kept under BUILD/crashes/<target>/; turn it into a regression test.
#   scripts/fuzz.sh [BUILD]     FUZZ_SECONDS=N per target (default 60)
#   FUZZ_TARGETS="dispatcher print_job" limits the run to those targets.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
cd "$ROOT"

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_FUZZ=ON >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target fuzz_all

TARGETS=${FUZZ_TARGETS:-$(sed -n 's/^set(TAVREL_FUZZ_TARGETS \(.*\)$/\1/p; s/^    \([a-z_ ]*\))$/\1/p' fuzz/CMakeLists.txt)}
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
status=0
for t in $TARGETS; do
  corpus=$BUILD/corpus/$t
  crashes=$BUILD/crashes/$t
  mkdir -p "$corpus" "$crashes"
  log=$BUILD/fuzz-$t.log
  if "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -max_len="$(max_len "$t")" -timeout=25 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$SEEDS/$t" \
       >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $t: ${execs:-?} executions in ${SECONDS_EACH} s, no finding"
  else
    echo "fuzz $t: FINDING (see $log and $crashes/)" >&2
    tail -40 "$log" >&2
    status=1
  fi
done
exit $status
