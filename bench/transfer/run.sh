#!/usr/bin/env bash
# Peak memory of the download manager delivering four large compressed resources at
# once into a local database, each with its published digest: genuine bodies of 200 MiB
# and hostile ones that inflate to 1 GiB (more than a data file holds) and to 1000 MiB
# (InflateMemoryBench prints one line per case).
#
#   bench/transfer/run.sh BUILD_FOLDER   (a build without sanitizers, -DVK_BENCH=ON)
set -euo pipefail
build=$(cd "${1:?usage: bench/transfer/run.sh BUILD_FOLDER}" && pwd)
cmake --build "$build" -j4 --target InflateMemoryBench >/dev/null
bench=$(find "$build" -name InflateMemoryBench -type f -perm -u+x | head -n1)
"$bench" genuine
"$bench" hostile
"$bench" hostile --mib=1000
