#!/usr/bin/env bash
# Starts the real services the tests talk to, runs every test, stops them.
#   scripts/run-tests.sh [BUILD [CTEST ARGUMENTS...]]  (e.g. -L server to run one folder)
# Each tests/fixtures/<name>/up.sh starts one service and prints "export ..."
# lines that the tests read; its down.sh stops it.
set -uo pipefail
BUILD=${1:-build}
shift || true
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

export TAVREL_FIXTURE_DIR=$(mktemp -d /tmp/tavrel-fixtures-XXXXXX)
downs=()
cleanup() {
  for ((i=${#downs[@]}-1; i>=0; i--)); do bash "${downs[$i]}" >/dev/null 2>&1 || true; done
  rm -rf "$TAVREL_FIXTURE_DIR"
}
trap cleanup EXIT

for up in tests/fixtures/*/up.sh; do
  [ -f "$up" ] || continue
  dir=$(dirname "$up")
  if ! exports=$(bash "$up"); then
    echo "fixture $dir failed to start" >&2
    exit 1
  fi
  eval "$exports"
  [ -f "$dir/down.sh" ] && downs+=("$dir/down.sh")
done

# Most tests spend their time waiting on their peers (cupsd, clients, time
# limits): on a small machine at least four run at once keep its cores busy.
cores=$(nproc)
TEST_JOBS=${TEST_JOBS:-$(( cores < 4 ? 4 : cores ))}
ctest --test-dir "$BUILD" --output-on-failure -j "$TEST_JOBS" --timeout 300 "$@"
