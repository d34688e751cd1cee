#!/usr/bin/env bash
# Configures and builds everything (the front end included) into build/. Extra arguments go to
# the configure step (for example -DCORVELLA_ACCOUNT_API_BASE=...).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build
