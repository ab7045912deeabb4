#!/usr/bin/env bash
# Manager messaging: the stand-in port mapper (with its alternate port map)
# and manager run on loopback; a tool finds the manager through them and
# connects, first openly, then with the shared secret.
set -euo pipefail
d="$WORK/messaging"
conf="$ZRFSROOT/config"
mkdir -p "$d" "$conf"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "$conf/fsports" "$conf/.auth_secret"
}
trap cleanup EXIT

wait_for() { for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.05; done; echo "no $1" >&2; return 1; }

start_servers() {   # [extra port-mapper options]
  rm -f "$d/fsm.port" "$d/pm.ports"
  "$BUILD/sim/sim_fsmd" --portfile "$d/fsm.port" &
  pids+=($!)
  wait_for "$d/fsm.port"
  "$BUILD/sim/sim_pmd" --manager "demofs=$(cat "$d/fsm.port")" --portfile "$d/pm.ports" "$@" &
  pids+=($!)
  wait_for "$d/pm.ports"
  # A site names the alternate port map's port in the port-range file.
  echo "altpmap $(cut -d' ' -f1 "$d/pm.ports")" > "$conf/fsports"
}

stop_servers() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

echo "--- without authentication"
start_servers
"$BUILD/demo/demo_messaging" localhost demofs
stop_servers

if [ "$(id -u)" -eq 0 ]; then
  echo "--- with the shared secret on both sides"
  (umask 077; echo "demo-Secret-$RANDOM$RANDOM" > "$conf/.auth_secret")
  start_servers --secret-file "$conf/.auth_secret"
  "$BUILD/demo/demo_messaging" localhost demofs
  stop_servers
else
  echo "--- (the secret file must belong to root: authenticated run skipped)"
fi
