#!/usr/bin/env bash
# Checks the layout of the C and C++ sources in src/, tests/, bench/ and fuzz/
# against .clang-format: prints what clang-format would change, as a diff, and
# fails when anything would.
#   scripts/format-check.sh          check (CI, make format-check)
#   scripts/format-check.sh --fix    rewrite the files in place (make format)
# clang-format 14 (Debian 12's) is the reference: other versions lay out some
# constructs differently.  CLANG_FORMAT=... picks another binary.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
FIX=0
[ "${1:-}" = --fix ] && FIX=1

if [ -z "${CLANG_FORMAT:-}" ]; then
  CLANG_FORMAT=clang-format
  command -v clang-format-14 >/dev/null && CLANG_FORMAT=clang-format-14
fi
command -v "$CLANG_FORMAT" >/dev/null || { echo "format check: $CLANG_FORMAT not found" >&2; exit 2; }

# Tracked files and new ones not yet added (but not ignored ones).
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.cxx' 'src/*.h' 'src/*.c' 'tests/*.cpp' 'tests/*.cxx' 'tests/*.h' 'tests/*.c' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "format check: no files" >&2; exit 2; }

style=--style=file:$ROOT/.clang-format
if [ $FIX -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" "$CLANG_FORMAT" -i "$style"
  exit 0
fi

# Formats copies (a few large calls: one per file would start clang-format
# hundreds of times) and compares them with the files.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/a" "$work/b"
printf '%s\0' "${files[@]}" | tar -c --null -T - -f - | tar -x -C "$work/a"
cp -a "$work/a/." "$work/b"
(cd "$work/b" && printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" "$CLANG_FORMAT" -i "$style")
if diff=$(cd "$work" && diff -ru a b); then
  echo "format check: ${#files[@]} files laid out as .clang-format says"
  exit 0
fi
printf '%s\n' "$diff"
count=$(printf '%s\n' "$diff" | grep -c '^+++ ' || true)
lines=$(printf '%s\n' "$diff" | grep -c '^-[^-]' || true)
echo "format check: $count of ${#files[@]} files differ from .clang-format ($lines lines);" \
     "make format (scripts/format-check.sh --fix) applies it" >&2
exit 1
