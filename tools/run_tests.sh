#!/usr/bin/env bash
# Builds everything and runs every test: C++ (CTest, end-to-end under Xvfb included)
# and the front end's type check, lint and unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
bash tools/build.sh
(cd frontend && npm run --silent check)
# CI has PostgreSQL (install_deps): its tests must run, not skip.
export CORVELLA_REQUIRE_POSTGRESQL=1
ctest --test-dir build --output-on-failure -j "$(nproc)"
