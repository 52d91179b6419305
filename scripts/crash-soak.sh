#!/usr/bin/env bash
# Crashes the real program N times in each way of the crash tests (a double
# free on the main thread, a fault inside malloc, a fault on the download
# thread, a fault while threads log at full rate, a crash answered "Send",
# SIGTERM during a report, a slow report server, the dialog program missing or
# not executable, and on a desktop (Xvfb) SIGABRT, SIGFPE, SIGILL and SIGSEGV
# answered late) while busy loops keep the cores loaded, and names the runs
# that hung or failed. Not run by CI.
# Usage: scripts/crash-soak.sh [runs] [build-folder]
# JOBS: the build's parallel jobs; LOAD: busy loops (both the core count by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
build=${2:-$root/build}
case "$runs" in '' | *[!0-9]*) echo "usage: scripts/crash-soak.sh [runs] [build-folder]" >&2; exit 2 ;; esac
build=$(mkdir -p "$build" && cd "$build" && pwd)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_WERROR=ON
fi
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target UpdateManagerProgramTests

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
logs=$(mktemp -d)
# shellcheck source=lib/load.sh
. "$root/scripts/lib/load.sh"
cleanup() {
  stop_load
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT

# Load for the whole soak.
start_load "${LOAD:-$(nproc)}"

tests="$build/UpdateManager/Tests/UpdateManagerProgramTests"
failed=0
slowest=0
for i in $(seq "$runs"); do
  start=$(date +%s)
  # Each test bounds its own waits (60 s a run); the timeout only catches a hang of the test itself.
  if timeout 600 "$tests" --gtest_filter='UpdateManagerCrash.*:*/UpdateManagerDesktopCrash.*' >"$logs/run$i.log" 2>&1; then
    result=passed
  else
    result=failed
    failed=$((failed + 1))
    cp "$logs/run$i.log" "$build/crash-soak-run$i.log"
  fi
  took=$(($(date +%s) - start))
  [ "$took" -gt "$slowest" ] && slowest=$took
  echo "run $i/$runs: $result in $took s"
  grep -E '^\[  FAILED  \] .*Crash\..* \([0-9]+ ms\)$' "$logs/run$i.log" || true
done
echo "slowest run: $slowest s; $((runs - failed)) passed, $failed failed (logs of failed runs: $build/crash-soak-run*.log)"
[ "$failed" -eq 0 ]
