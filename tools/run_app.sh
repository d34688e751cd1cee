#!/usr/bin/env bash
# Sets up the machine, builds, and starts Corvella with a local account service on loopback
# (SQLite in the user's data folder, its mail in the outbox folder beside it). A base address
# given in CORVELLA_ACCOUNT_API_BASE is used instead, and then no local service is started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
local_base="http://127.0.0.1:8011/api"
base="${CORVELLA_ACCOUNT_API_BASE:-$local_base}"
bash tools/build.sh "-DCORVELLA_ACCOUNT_API_BASE=$base"

service_pid=""
if [[ "$base" == "$local_base" ]]; then
  data="${XDG_DATA_HOME:-$HOME/.local/share}/com.corvella.desktop/account-service"
  mkdir -p "$data" && chmod 700 "$data"
  echo "Account service: http://127.0.0.1:8011 (database $data/accounts.sqlite3, mail in $data/outbox)"
  CORVELLA_ACCOUNT_LISTEN=127.0.0.1:8011 \
    CORVELLA_ACCOUNT_DATABASE="sqlite:$data/accounts.sqlite3" \
    ./build/account_service serve >>"$data/account-service.log" 2>&1 &
  service_pid=$!
  trap '[[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/8011) 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || { echo "The account service did not start; see $data/account-service.log" >&2; service_pid=""; break; }
    sleep 0.1
  done
fi
./build/corvella
