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

# Displays of our own for the widget tests; CTest hands them out (resource "displays"), one test a display.
# LUMOREL_TEST_DISPLAYS (2) is how many such tests run side by side. -noreset: without it a server resets
# whenever its last client leaves (as between a test's xdotool calls), and a program connecting meanwhile
# cannot open it.
xvfb_pids=()
displays=()
if [ -z "${DISPLAY:-}" ] || [ "${CI:-}" = true ]; then
  for n in $(seq 90 140); do
    [ ${#displays[@]} -lt "${LUMOREL_TEST_DISPLAYS:-2}" ] || break
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 50); do DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 0.3
    # Another run may have taken the number meanwhile.
    if kill -0 "$pid" 2>/dev/null && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
      xvfb_pids+=("$pid")
      displays+=("$n")
    fi
  done
  [ ${#displays[@]} -gt 0 ] || { echo "no display could be started" >&2; exit 1; }
  export DISPLAY=":${displays[0]}"
else
  displays=("${DISPLAY#:}")
  displays=("${displays[0]%%.*}")
fi
displays_file="$PWD/build/displays.json"
{
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"displays": ['
  sep=""
  for n in "${displays[@]}"; do printf '%s{"id": "d%s", "slots": 1}' "$sep" "$n"; sep=", "; done
  printf ']}]}\n'
} >"$displays_file"
stop_all() {
  [ -n "${asan_pid:-}" ] && { pkill -TERM -P "$asan_pid"; kill "$asan_pid"; } 2>/dev/null
  for pid in "${xvfb_pids[@]}"; do kill "$pid" 2>/dev/null; done
  true
}
trap stop_all EXIT

# The widget-free tests run once more under AddressSanitizer and UBSan (LUMOREL_NO_ASAN=1 skips them). That
# build and its tests run at the lowest priority beside the first test pass, whose widget tests mostly wait.
asan_pid=""
asan_log="$PWD/build-asan/tests.log"
if [ "${LUMOREL_NO_ASAN:-}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DLUMOREL_TESTS=ON -DLUMOREL_SANITIZE=ON >/dev/null
  (
    nice -n 19 cmake --build build-asan -j"$jobs" --target unit_tests -- --quiet || exit 1
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      nice -n 19 ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs" --timeout 300
  ) >"$asan_log" 2>&1 &
  asan_pid=$!
fi

status=0
ctest --test-dir build --resource-spec-file "$displays_file" --output-on-failure -j"$jobs" --timeout 300 || status=1

if [ -n "$asan_pid" ]; then
  echo "Waiting for the AddressSanitizer pass (build-asan/tests.log)"
  asan_status=0
  wait "$asan_pid" || asan_status=1
  asan_pid=""
  if [ "$asan_status" -ne 0 ]; then
    cat "$asan_log"
    status=1
  else
    grep -E "tests passed|Total Test time" "$asan_log"
  fi
fi
exit "$status"
