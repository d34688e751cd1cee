#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build (the preset "sanitize") for a bounded time, all at
# once, each from its seed corpus in tests/fuzz/<target>/corpus. Fails on a crash, a leak, a
# time-out (an input that takes over 10 s) or running out of memory, and prints each target's
# run time and executions. What a run finds is kept in <build>/fuzz/<target>/.
#   tools/fuzz.sh [build dir, default build-asan] [seconds per target, default 15]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
seconds=${2:-15}
out=$build/fuzz
rm -rf "$out"
mkdir -p "$out"
source tools/sanitizer_env.sh

run_one() {
  local bin=$1 name=${1##*/fuzz_}
  local dir=$out/$name
  mkdir -p "$dir/found"
  local start=$SECONDS
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/found" "tests/fuzz/$name/corpus" \
    >"$dir/log" 2>&1
  local rc=$? took=$((SECONDS - start))
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log" | grep -o '[0-9]*$')
  printf '%-16s %4s s %10s executions  %s\n' "$name" "$took" "${runs:-?}" \
    "$([ "$rc" = 0 ] && echo ok || echo "FAILED ($rc), see $dir/log")" >"$dir/summary"
  return "$rc"
}
export -f run_one
export out seconds

status=0
targets=("$build"/tests/fuzz/fuzz_*)
printf '%s\n' "${targets[@]}" | xargs -P "${#targets[@]}" -I{} bash -c 'run_one "$@"' _ {} || status=1
echo "Fuzzing, ${seconds} s per target, ${#targets[@]} targets at once:"
cat "$out"/*/summary
for log in "$out"/*/log; do
  if ! grep -q '^Done [0-9]* runs' "$log"; then
    echo "--- ${log%/log}:"
    grep -v '^#[0-9]' "$log" | tail -n 40
  fi
done
exit "$status"
