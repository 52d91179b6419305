#!/usr/bin/env bash
# Fails when a C or C++ file of ours differs from what clang-format makes of it
# with the project's .clang-format. Usage: scripts/check-format.sh [file...]
# (no files: every tracked source outside third_party_src/).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -v '^third_party_src/')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no files"
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run --Werror 2>"$log"; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$log" | cut -d: -f1 | sort -u | sed 's/^/check-format: differs: /'
  echo "check-format: run clang-format -i on the files above"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted as .clang-format says"
