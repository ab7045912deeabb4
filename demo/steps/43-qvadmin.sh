#!/usr/bin/env bash
# The administration library from C: a tool lists the managers and disks of
# the stand-in port mapper, connects to one manager and reads its status,
# stripe groups, clients and disks.
set -euo pipefail
d="$WORK/qvadmin"
mkdir -p "$d"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT
"$BUILD/sim/sim_fsmd" --demo-fixtures --portfile "$d/fsm.port" > "$d/fsmd.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$d/fsm.port" ] && break; sleep 0.05; done
"$BUILD/sim/sim_pmd" --portfile "$d/pm.ports" --manager "qvfs1=$(cat "$d/fsm.port")" --manager "scratch=7102" \
  --disk "meta0=/dev/sim0" --disk "data0=/dev/sim1" > "$d/pmd.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$d/pm.ports" ] && break; sleep 0.05; done
"$BUILD/demo/demo_qvadmin" "$(cut -d' ' -f1 "$d/pm.ports")" qvfs1
