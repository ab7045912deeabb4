#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, compiles a C program against
# the installed header with -lqvadmin, and runs it against the stand-in port
# mapper and manager programs.
#   run_c_client.sh CMAKE BUILD_DIR C_SOURCE CC SIM_PMD SIM_FSMD [CFLAGS...]
set -euo pipefail
cmake_cmd=$1 build=$2 src=$3 cc=$4 sim_pmd=$5 sim_fsmd=$6
shift 6
tmp=$(mktemp -d /tmp/qvaclient.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

"$cmake_cmd" --install "$build" --prefix "$tmp/prefix" > /dev/null
test -f "$tmp/prefix/include/qvadmin.h"
test -f "$tmp/prefix/include/buildinfo/qvbuildinfo.h"
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$@" -I"$tmp/prefix/include" "$src" \
  -L"$tmp/prefix/lib" -lqvadmin -Wl,-rpath,"$tmp/prefix/lib" -o "$tmp/client"

export ZRFSROOT="$tmp/root"
mkdir -p "$ZRFSROOT/config" "$ZRFSROOT/debug"
# Waits (bounded) for a stand-in to publish its port file.
wait_file() {
  for _ in $(seq 400); do [ -s "$1" ] && return 0; sleep 0.025; done
  echo "no port file $1" >&2
  return 1
}
"$sim_fsmd" --demo-fixtures --portfile "$tmp/fsm.port" > "$tmp/fsmd.out" &
pids+=($!)
wait_file "$tmp/fsm.port"
"$sim_pmd" --portfile "$tmp/pm.ports" --manager "qvfs2=7" --manager "qvfs1=$(cat "$tmp/fsm.port")" \
  --disk "meta0=/dev/sim0" --disk "data0=/dev/sim1" > "$tmp/pmd.out" &
pids+=($!)
wait_file "$tmp/pm.ports"
altport=$(cut -d' ' -f1 "$tmp/pm.ports")

"$tmp/client" "$altport" qvfs1 > "$tmp/out"
cat "$tmp/out"
for want in \
  "^libqvadmin [0-9]+\.[0-9]+\.[0-9]+, revision [0-9]+" \
  "^port mapper: release " \
  "^manager qvfs2 " \
  "^manager qvfs1 " \
  "^host disk meta0 +/dev/sim0 " \
  "^host disk data0 +/dev/sim1 " \
  "^file system qvfs1: 3 clients, 1 stripe groups, block size 4096, 1024.00 MB" \
  "^stripe group 1 DataFiles: 200000 of 262144 blocks free, 2 disks" \
  "^client 2: 6 processors, build \"client host b\"" \
  "^file system disk data1 on /dev/sim2, stripe group 0, up"; do
  grep -Eq "$want" "$tmp/out" || { echo "missing: $want" >&2; exit 1; }
done
# The debug log of the library is in the install tree's debug directory.
test -f "$ZRFSROOT/debug/qvadmin.log"
