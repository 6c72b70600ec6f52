#!/usr/bin/env bash
# Installs what is missing, checks the formatting, the include directions and
# the alert rules, builds the agent and runs every test twice, once plain and
# once under AddressSanitizer + UndefinedBehaviorSanitizer (checking the
# Debian package and its systemd unit in between); runs the tests of
# the project's own threads (label `concurrency`) under ThreadSanitizer; then
# runs each fuzz target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

echo "=== format ==="
# Every C++ file as clang-format-14 writes it (.clang-format); `clang-format-14 -i`
# on the files named mends it.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

echo "=== includes ==="
# Every #include "…" in an allowed direction (README, "Include directions").
./scripts/check_includes.sh

echo "=== alert rules ==="
./scripts/check_rules.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

echo "=== plain build ==="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "=== Debian package ==="
./scripts/check_package.sh build

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_BENCH=OFF

echo "=== ThreadSanitizer: the concurrency tests ==="
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TSAN=ON \
  -DOSTREL_BUILD_BENCH=OFF >/dev/null
ninja -C build-tsan concurrency_tests
ctest --test-dir build-tsan -L concurrency --output-on-failure -j "$jobs" --timeout 300

echo "=== fuzzing ==="
./scripts/fuzz.sh 12
