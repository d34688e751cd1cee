#!/usr/bin/env bash
# Builds everything and runs every test: C++ (CTest, end-to-end under Xvfb included)
# and the front end's type check, lint and unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
# The test build's app reaches the account service the end-to-end runs start on loopback;
# a build without this setting reaches the hosted one.
bash tools/build.sh -DCORVELLA_ACCOUNT_API_BASE=http://127.0.0.1:8011/api
# The front end's check runs beside CTest: neither writes what the other reads.
(cd frontend && npm run --silent check) > build/frontend-check.log 2>&1 &
check=$!
# CI has PostgreSQL (install_deps): its tests must run, not skip.
export CORVELLA_REQUIRE_POSTGRESQL=1
status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=$?
wait "$check" || { echo "The front end's check failed:"; status=1; }
cat build/frontend-check.log
exit "$status"
