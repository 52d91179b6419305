#!/usr/bin/env bash
# Installs what is needed, builds every target and runs all tests.
# Usage: scripts/test.sh [--sanitize] [build-folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then sanitize=ON; shift; fi
build=${1:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_SANITIZE=$sanitize -DVK_WERROR=ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more, so a timing test hit by a loaded machine
# does not fail the run; a real fault fails both times. Every test that passed
# only on the rerun is named, so a flake shows on every run instead of hiding.
status=0
ctest -j"$(nproc)" --output-on-failure --timeout 300 2>&1 | tee ctest-first.log || status=$?
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' ctest-first.log | tail -1 || true)
if [ -z "$summary" ]; then
  echo "ctest printed no summary (exit status $status)" >&2
  exit 1
fi
total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
failed=$(echo "$summary" | sed -E 's/.*, ([0-9]+) tests? failed.*/\1/')
if [ "$failed" -eq 0 ] && [ "$status" -eq 0 ]; then
  echo "$total passed, 0 failed"
  exit 0
fi
mapfile -t first < <(sed -n 's/^[0-9]*:\(.*\)$/\1/p' Testing/Temporary/LastTestsFailed.log)
echo "Run once more: ${first[*]}"
status=0
ctest --rerun-failed --output-on-failure --timeout 300 2>&1 | tee ctest-rerun.log || status=$?
mapfile -t still < <(if [ "$status" -ne 0 ] && [ -f Testing/Temporary/LastTestsFailed.log ]; then
  sed -n 's/^[0-9]*:\(.*\)$/\1/p' Testing/Temporary/LastTestsFailed.log; fi)
for t in "${first[@]}"; do
  if ! printf '%s\n' "${still[@]}" | grep -qxF -- "$t"; then echo "FLAKY (passed only on the rerun): $t"; fi
done
for t in "${still[@]}"; do echo "FAILED (both runs): $t"; done
echo "$((total - ${#still[@]})) passed, ${#still[@]} failed"
[ "${#still[@]}" -eq 0 ]
