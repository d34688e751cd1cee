#!/usr/bin/env bash
# Builds everything and runs every test: C++ (CTest, end-to-end under Xvfb included), the C++
# again under the sanitizers with the fuzz targets (tools/sanitize.sh), and the front end's
# type check, lint and unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
# The test build's app reaches the account service the end-to-end runs start on loopback;
# a build without this setting reaches the hosted one.
bash tools/build.sh -DCORVELLA_ACCOUNT_API_BASE=http://127.0.0.1:8011/api
# The front end's check runs beside CTest: neither writes what the other reads. Its unit
# tests take three workers, leaving the rest of the machine to the runs that speak and type
# in time with the page.
(cd frontend && npm run --silent typecheck && npm run --silent lint && npx vitest run --maxWorkers=3) \
  > build/frontend-check.log 2>&1 &
check=$!
# CI has PostgreSQL (install_deps): its tests must run, not skip.
export CORVELLA_REQUIRE_POSTGRESQL=1
status=0
# A test that fails is run once more: the end-to-end runs share a loaded machine, and one
# that passes the second time is still named in the output as having failed once.
ctest --test-dir build --output-on-failure -j "$(nproc)" --repeat until-pass:2 2>&1 \
  | tee build/ctest.log || status=$?
wait "$check" || { echo "The front end's check failed:"; status=1; }
cat build/frontend-check.log
# The C++ under the sanitizers, and the fuzz targets, after CTest: beside it their build
# loaded the machine enough to make the runs that speak in time with the page fail.
bash tools/sanitize.sh > build/sanitize.log 2>&1 || { echo "The sanitizer run failed:"; status=1; }
cat build/sanitize.log
# What failed, last, where a reader of the output's end sees it.
if [ "$status" -ne 0 ] && [ -s build/Testing/Temporary/LastTestsFailed.log ]; then
  echo "Tests that failed (a second time where repeated):"
  cat build/Testing/Temporary/LastTestsFailed.log
  python3 tools/failed_output.py build/ctest.log build/Testing/Temporary/LastTestsFailed.log || true
fi
exit "$status"
