#!/usr/bin/env bash
# Sets up the machine, builds, and starts Corvella.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
bash tools/build.sh
exec ./build/corvella
