#!/usr/bin/env bash
# Port-mapper requests: the stand-in port mapper knows a few managers,
# services and disks; a tool lists them the way the administration tools do.
set -euo pipefail
d="$WORK/portmapper"
conf="$ZRFSROOT/config"
mkdir -p "$d" "$conf"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -f "$conf/fsports"
}
trap cleanup EXIT

rm -f "$d/pm.ports"
"$BUILD/sim/sim_pmd" --portfile "$d/pm.ports" \
  --manager "demofs=7101" --manager "scratch=7102" \
  --service "mover@east/corp=8:7201" --service "qvpolicyd@east/corp=9:7202" \
  --disk "meta0=/dev/sim0" --disk "data0=/dev/sim1" --disk "data1=/dev/sim2" &
pid=$!
for _ in $(seq 100); do [ -s "$d/pm.ports" ] && break; sleep 0.05; done
[ -s "$d/pm.ports" ] || { echo "no port file" >&2; exit 1; }
echo "altpmap $(cut -d' ' -f1 "$d/pm.ports")" > "$conf/fsports"

"$BUILD/demo/demo_portmapper" localhost
