#!/usr/bin/env bash
# Builds a libFuzzer target from the given sources with clang++ and runs it for a while.
# Usage: run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS NAME SOURCE...
set -euo pipefail
cxx=$1 src=$2 work=$3 seconds=$4 name=$5
shift 5
mkdir -p "$work/$name.corpus"
sources=()
for f in "$@"; do sources+=("$src/$f"); done
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/src" "${sources[@]}" -o "$work/$name"
seeds="$src/tests/fuzz/${name%_fuzz}_seeds"
cd "$work"
exec "./$name" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
  "$name.corpus" "$seeds"
