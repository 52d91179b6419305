#!/usr/bin/env bash
# Small clang build of the libFuzzer targets (every target named *Fuzz, built with
# -DVK_FUZZ=ON) and a short run of each. A target <Name>Fuzz whose folder also has a
# target <Name>FuzzSeeds starts from the corpus that tool writes (the tests' fixture
# files); the others start from an empty corpus. Any crash or leak fails the script.
# Inputs may reach 8 KiB, room for text nested past the XML readers' limit of 1000.
# Usage: scripts/fuzz.sh [build-folder] [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-fuzz}")  # absolute: some targets change folder
seconds=${2:-5}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DVK_FUZZ=ON -DVK_SANITIZE=ON -DVK_TESTS=ON >/dev/null
mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*Fuzz\(Seeds\)\{0,1\}\): .*/\1/p')
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  case "$target" in *Seeds) continue ;; esac
  exe=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  corpus="$build/fuzz-corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  seeds=$(find "$build" -type f -name "${target}Seeds" -perm -u+x | head -n 1)
  if [ -n "$seeds" ]; then "$seeds" "$corpus"; fi
  echo "== $target: $(find "$corpus" -type f | wc -l) seeds, ${seconds}s"
  "$exe" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-corpus/$target-" "$corpus"
done
