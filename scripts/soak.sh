#!/usr/bin/env bash
# Runs the whole test suite N times with -j$(nproc) and no rerun while busy
# loops keep every core loaded, then names each test that failed in any run
# with its count, and the suite's peak disk use (its temporary folder).
# Usage: scripts/soak.sh [runs] [build-folder]
#   The build folder is configured and built as scripts/test.sh does when it
#   holds no build yet; an existing one (e.g. the sanitized build-ci) is built
#   with its own settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
build=${2:-$root/build}
case "$runs" in '' | *[!0-9]*) echo "usage: scripts/soak.sh [runs] [build-folder]" >&2; exit 2 ;; esac
build=$(mkdir -p "$build" && cd "$build" && pwd)

"$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_WERROR=ON
fi
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

logs=$(mktemp -d)
tmp="$build/testtmp"
pids=()
# shellcheck source=lib/load.sh
. "$root/scripts/lib/load.sh"
cleanup() {
  stop_load
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT

# Load for the whole soak.
start_load
# Disk: the test folder's allocated bytes, sampled every second; the largest is kept.
echo 0 >"$logs/peak"
(
  peak=0
  while :; do
    # Files come and go while du walks: it may complain, its total still counts.
    used=$(du -sx --block-size=1 "$tmp" 2>/dev/null | cut -f1 | head -1 || true)
    case "$used" in '' | *[!0-9]*) used=0 ;; esac
    if [ "$used" -gt "$peak" ]; then peak=$used; echo "$peak" >"$logs/peak"; fi
    sleep 1
  done
) &
pids+=($!)

passed_runs=0
failed_runs=0
for i in $(seq "$runs"); do
  start=$(date +%s)
  if (cd "$build" && ctest -j"$(nproc)" --output-on-failure --timeout 300 >"$logs/run$i.log" 2>&1); then
    passed_runs=$((passed_runs + 1))
    result=passed
  else
    failed_runs=$((failed_runs + 1))
    result=failed
    cp "$build/Testing/Temporary/LastTestsFailed.log" "$logs/failed$i.log" 2>/dev/null || true
    cp "$logs/run$i.log" "$build/soak-run$i.log"
  fi
  summary=$(grep -E '^[0-9]+% tests passed' "$logs/run$i.log" | tail -1 || true)
  echo "run $i/$runs: $result in $(($(date +%s) - start)) s (${summary:-no summary})"
done

echo "Tests that failed, with the number of runs they failed in:"
if ls "$logs"/failed*.log >/dev/null 2>&1; then
  sed -n 's/^[0-9]*:\(.*\)$/\1/p' "$logs"/failed*.log | sort | uniq -c | sort -rn
else
  echo "  none"
fi
peak=$(cat "$logs/peak")
echo "Peak disk use of $tmp: $((peak / 1048576)) MiB"
echo "$passed_runs passed, $failed_runs failed"
[ "$failed_runs" -eq 0 ]
