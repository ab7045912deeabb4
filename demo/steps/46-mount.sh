#!/usr/bin/env bash
# The mount command: the options become the mount-argument record and the
# option texts; the stand-in port mapper answers this host's access controls
# (read-only for qvfs2). The mount call is recorded, not made.
set -euo pipefail
d="$WORK/mount46"
conf="$ZRFSROOT/config"
mkdir -p "$d/root/etc" "$d/mnt/qvfs1" "$d/mnt/qvfs2" "$conf"
: > "$d/root/etc/mtab"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -f "$conf/fsports"
}
trap cleanup EXIT

"$BUILD/sim/sim_pmd" --portfile "$d/pm.ports" --cctl "qvfs1=0:0" --cctl "qvfs2=0x40:0x2" > /dev/null &
pid=$!
for _ in $(seq 100); do [ -s "$d/pm.ports" ] && break; sleep 0.05; done
[ -s "$d/pm.ports" ] || { echo "no port file" >&2; exit 1; }
echo "altpmap $(cut -d' ' -f1 "$d/pm.ports")" > "$conf/fsports"

show() { sed "s|$d|<work>|g; s/^/  /"; }
echo "mount.zrfs -o rw,threads=16,iso8859=15,zrnode_max=20000 qvfs1 /mnt/qvfs1:"
"$BUILD/demo/demo_mount" "$d/root" mount.zrfs -o rw,threads=16,iso8859=15,zrnode_max=20000 qvfs1 "$d/mnt/qvfs1" 2>&1 | show
echo "mount_zrfs qvfs2 /mnt/qvfs2 (read-only by the access controls):"
"$BUILD/demo/demo_mount" "$d/root" mount_zrfs qvfs2 "$d/mnt/qvfs2" 2>&1 | show
echo "the same file system again:"
"$BUILD/demo/demo_mount" "$d/root" mount_zrfs qvfs2 "$d/mnt/qvfs2" 2>&1 | show || true
echo "a refused option:"
"$BUILD/demo/demo_mount" "$d/root" mount_zrfs qvfs1 "$d/mnt/qvfs1" threads=200 2>&1 | head -3 | show || true
echo "mount table:"
show < "$d/root/etc/mtab"
