#!/usr/bin/env bash
# Builds Lumorel into build/ and starts it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DLUMOREL_TESTS=OFF >/dev/null
cmake --build build --target lumorel -- --quiet
exec build/lumorel "$@"
