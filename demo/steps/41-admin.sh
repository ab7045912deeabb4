#!/usr/bin/env bash
# Administrative requests: the stand-in manager serves a small file system
# from its demo fixtures; a tool reads it over the admin tap.
set -euo pipefail
d="$WORK/admin"
mkdir -p "$d"
"$BUILD/sim/sim_fsmd" --demo-fixtures --portfile "$d/fsm.port" > "$d/fsmd.out" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$d/fsm.port" ] && break; sleep 0.05; done
"$BUILD/demo/demo_admin" "$(cat "$d/fsm.port")"
