#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz (clang-14, AddressSanitizer
# + UndefinedBehaviorSanitizer) and runs each for the given number of seconds
# (default 15) on a copy of its seed corpus, so the committed corpus stays as
# it is. Prints each target's executions per second. Exits non-zero when a
# target crashed, timed out or ran out of memory, after printing the path and
# the bytes of the input that did it (kept under build-fuzz/artifacts/).
#
#   ./scripts/fuzz.sh        # 15 seconds per target
#   ./scripts/fuzz.sh 60
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

targets=(record_decoder upload_bodies relay_body config_document cron_expression http_request dhcp_leases)
dir=build-fuzz

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
ninja -C "$dir" -j "$(nproc)" fuzz_targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/$dir/artifacts"

failed=()
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus" "$artifacts/$target"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="$work/$target.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target/" "$corpus" >"$log" 2>&1 ||
    status=$?

  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [[ -z "$rate" ]]; then
    # No final statistics (the run stopped early): take the last progress line.
    rate=$(grep -o 'exec/s: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  fi
  printf '%-16s %10s exec/s  (%s inputs in %ss)\n' "$target" "${rate:-?}" "${units:-?}" "$seconds"

  if ((status != 0)); then
    failed+=("$target")
    echo "--- $target failed (exit status $status); the end of its log:"
    tail -n 60 "$log"
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    if [[ -n "$input" && -f "$input" ]]; then
      echo "--- input: $input ($(stat -c %s "$input") bytes)"
      od -An -tx1 -v "$input" | head -n 256
    fi
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
