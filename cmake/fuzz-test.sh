#!/usr/bin/env bash
# One fuzz target as a test (see vk_fuzz_targets): its seed writer, where it has one,
# fills a fresh corpus; the stand-alone driver replays it, then mutates it for
# $VK_FUZZ_SECONDS (0: replay only). Inputs may reach 8 KiB, as in scripts/fuzz.sh.
# Usage: fuzz-test.sh <target> <corpus folder> [seed writer]
set -euo pipefail
target=$1 corpus=$2 seeds=${3:-}
rm -rf "$corpus"
mkdir -p "$corpus"
if [ -n "$seeds" ]; then "$seeds" "$corpus"; fi
exec "$target" -seconds="${VK_FUZZ_SECONDS:-0}" -max_len=8192 -timeout=10 -artifact_prefix="$corpus-" "$corpus"
