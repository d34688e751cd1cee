#!/usr/bin/env bash
# The C++ under AddressSanitizer and UndefinedBehaviorSanitizer (CMakePresets.json, "sanitize":
# clang 19, into build-asan/): builds what the unit and integration tests need, runs them (the
# end-to-end tests stay on the normal build: the web view does not run under the sanitizers),
# then every fuzz target for CORVELLA_FUZZ_SECONDS (default 15) each. A fault reported by any
# process, the servers the tests start included, fails the run. Packs the front end the normal
# build made (tools/build.sh first). As root it runs in a network namespace of its own, so its
# servers' ports are apart from those of tests running beside it.
set -uo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
# Unoptimised (the preset): it builds in half the time, and the sanitizers check as much. The
# compiler cache, where the machine has one, serves a tree built before.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --preset sanitize "${launcher[@]}" >/dev/null || exit 1
cmake --build --preset sanitize -j "$(nproc)" >build-asan/build.log 2>&1 ||
  { tail -n 60 build-asan/build.log; exit 1; }
echo "Sanitizer tree built in $((SECONDS - started)) s"

own_network() {
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}
source tools/sanitizer_env.sh
reports=$PWD/build-asan/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
status=0
tested=$SECONDS
# On a loaded machine a timing-bound test may miss its time once: it gets a second try. A fault
# a sanitizer reports is in the reports whichever try it came from.
ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
  own_network ctest --preset sanitize -j "$(nproc)" --repeat until-pass:2 \
  >build-asan/ctest.log 2>&1 || status=1
if [ "$status" = 0 ]; then
  grep -E '^[0-9]+% tests passed' build-asan/ctest.log
else
  cat build-asan/ctest.log
fi
echo "Unit and integration tests under the sanitizers: $((SECONDS - tested)) s"
# LeakSanitizer says so when a thread is ending as it stops the process to look for leaks: it
# then takes that thread's whole stack as live (or leaves out a thread already gone). A report
# it finds is still in the file; a file holding nothing but that notice is no fault.
tool_notice='^==[0-9]+==Unable to get registers from thread [0-9]+\.$'
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  if grep -qvE "$tool_notice" "$report"; then
    [ "$status" = 2 ] || echo "Sanitizer reports:"
    cat "$report"
    status=2
  else
    echo "Sanitizer notice, not a fault: $(head -n 1 "$report")"
  fi
done
[ "$status" = 2 ] && status=1
own_network bash tools/fuzz.sh build-asan "${CORVELLA_FUZZ_SECONDS:-15}" || status=1
echo "Sanitizer run: $((SECONDS - started)) s in all"
exit "$status"
