#!/bin/sh
# Builds the static front end: installs its packages when the lock file changed,
# generates frontend/.output/public and copies it to <snapshot dir>, which is what
# the shell compiles in (so another build regenerating the front end cannot change it).
# CORVELLA_ACCOUNT_API_BASE in the environment (the CMake setting of that name)
# fixes the account service's address in the generated files; empty: the hosted one.
#   build_frontend.sh <frontend dir> <snapshot dir>
set -eu
dir="$1"
snapshot="$2"
cd "$dir"
# Two builds of one checkout share .nuxt and .output: one generates at a time.
exec 9>.generate.lock
flock 9
export NUXT_TELEMETRY_DISABLED=1
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$major" -lt 20 ]; then
  echo "The front end needs Node.js 20 or newer; found $(node --version 2>/dev/null || echo none)." >&2
  exit 1
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent generate
test -f .output/public/index.html
rm -rf "$snapshot.tmp"
cp -R .output/public "$snapshot.tmp"
rm -rf "$snapshot"
mv "$snapshot.tmp" "$snapshot"
