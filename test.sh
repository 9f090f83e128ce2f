#!/usr/bin/env bash
# Builds Lumorel and runs every test (unit, test peer, widgets under Xvfb).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
jobs=$(nproc)

# The test peer's packages.
if [ ! -d tests/peer/node_modules ] || [ tests/peer/package-lock.json -nt tests/peer/node_modules ]; then
  (cd tests/peer && npm ci --silent --no-audit --no-fund >/dev/null && touch node_modules)
fi

cmake -S . -B build -G Ninja -DLUMOREL_TESTS=ON >/dev/null
cmake --build build -j"$jobs" -- --quiet

# A display of our own for the widget tests. -noreset: without it the server resets whenever its last
# client leaves (as between a test's xdotool calls), and a program connecting meanwhile cannot open it.
xvfb_pid=""
if [ -z "${DISPLAY:-}" ] || [ "${CI:-}" = true ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
  done
  Xvfb "$disp" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY="$disp"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT

ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

# The widget-free tests once more under AddressSanitizer and UBSan (LUMOREL_NO_ASAN=1 skips them).
if [ "${LUMOREL_NO_ASAN:-}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DLUMOREL_TESTS=ON -DLUMOREL_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$jobs" --target unit_tests -- --quiet
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs" --timeout 300
fi
