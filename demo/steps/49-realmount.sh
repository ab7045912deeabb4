#!/usr/bin/env bash
# qvfs1 mounted for real on this machine: the stand-in manager serves two
# labelled disk files, zrfs_host runs the kernel client in user space, the
# stand-in port mapper sets that client up, and the mount command's mount(2)
# goes to the host, which serves the file system through FUSE. Then the
# system's own commands work on it.
set -euo pipefail
why=""
if [ "$(id -u)" != 0 ]; then
  why="mounting needs root"
elif [ -e /dev/zrfsctl0 ]; then
  why="this machine has a kernel control device"
elif ! { exec 9<>/dev/fuse; } 2>/dev/null; then
  why="/dev/fuse is unusable here"
fi
if [ -n "$why" ]; then
  echo "skipped: $why"
  exit 0
fi
exec 9<&-

d="$WORK/realmount49"
mnt="$d/mnt/qvfs1"
sectors=262144
mkdir -p "$d/root/config" "$mnt"
export QVFS_HOST_SOCKET="$d/host.sock" ZRFSROOT="$d/root"
host="" pmd="" fsm=""
cleanup() {
  # The host unmounts what it serves when it stops; the servers go after it.
  for p in $host $pmd $fsm; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if grep -q " $mnt " /proc/self/mounts; then umount -l "$mnt" || true; fi
}
trap cleanup EXIT
# Waits (bounded) for a file to appear.
await() {
  for _ in $(seq 600); do [ -s "$1" ] || [ -S "$1" ] && return 0; sleep 0.05; done
  echo "$2 did not start" >&2
  exit 1
}
show() { sed "s|$d|<work>|g; s/^/  /"; }

for i in 0 1; do
  "$BUILD/tests/client/qvt_labeldisk" "$d/qvfs1_d$i" 512 $sectors vtoc "qvfs1_d$i"
done
"$BUILD/client/linuxif/fusehost/zrfs_host" -s "$QVFS_HOST_SOCKET" 2> "$d/host.log" &
host=$!
await "$QVFS_HOST_SOCKET" zrfs_host
"$BUILD/sim/sim_fsmd" --portfile "$d/fsm.port" --disk qvfs1_d0=$sectors --disk qvfs1_d1=$sectors > "$d/fsm.log" &
fsm=$!
await "$d/fsm.port" sim_fsmd
"$BUILD/sim/sim_pmd" --portfile "$d/pm.ports" --manager "qvfs1=$(cat "$d/fsm.port")" --cctl qvfs1=0x2 \
  --disk "qvfs1_d0=$d/qvfs1_d0:$sectors" --disk "qvfs1_d1=$d/qvfs1_d1:$sectors" --kernel-client > "$d/pmd.log" 2>&1 &
pmd=$!
await "$d/pm.ports" sim_pmd
echo "altpmap $(cut -d' ' -f1 "$d/pm.ports")" > "$ZRFSROOT/config/fsports"

echo "mount_zrfs qvfs1 /mnt/qvfs1:"
"$BUILD/client/util/mount_zrfs" qvfs1 "$mnt" 2>&1 | show
grep " $mnt " /proc/self/mounts | show
cd "$mnt"
echo "mkdir, touch, ln, ln -s, mv:"
mkdir projects
touch projects/plan.txt
ln projects/plan.txt plan-link
ln -s projects/plan.txt plan-symlink
mv projects/plan.txt projects/plan-v2.txt
ls -l --time-style=+ . projects | show
echo "stat:"
stat -c '%n: %F, mode %a, %h links, owner %U' projects projects/plan-v2.txt plan-link | show
readlink plan-symlink | show
echo "dd with direct I/O, read back and compared:"
dd if=/dev/urandom of="$d/sample" bs=64k count=32 status=none
dd if="$d/sample" of=sample.bin bs=64k oflag=direct status=none
dd if=sample.bin bs=64k iflag=direct status=none | cmp - "$d/sample" && echo "  2 MiB written and read back unchanged"
stat -c '  %n: %s bytes' sample.bin
echo "cp in and out through the client's buffer cache, then an append:"
dd if=/dev/urandom of="$d/copy-src" bs=1000 count=3001 status=none
cp "$d/copy-src" copy.bin
cp copy.bin "$d/copy-back"
cmp "$d/copy-src" "$d/copy-back" && echo "  3001000 bytes copied in and out unchanged"
echo "one more line" >> copy.bin
stat -c '  %n: %s bytes' copy.bin
echo "locks and extended attributes:"
flock copy.bin -c 'echo "  flock held while this runs"'
if command -v setfattr > /dev/null; then
  setfattr -n user.origin -v qvhost1 copy.bin
  getfattr -n user.origin copy.bin | show
else
  python3 -c 'import os; os.setxattr("copy.bin", "user.origin", b"qvhost1"); print("  user.origin =", os.getxattr("copy.bin", "user.origin").decode())'
fi
echo "df:"
df -k "$mnt" | sed "s|$mnt|/mnt/qvfs1|" | show
echo "rm and rmdir:"
rm plan-link plan-symlink projects/plan-v2.txt sample.bin copy.bin
rmdir projects
[ -z "$(ls -A)" ] && echo "  the root directory is empty again"
cd /
echo "stop zrfs_host (it unmounts what it serves):"
kill "$host"
wait "$host" && echo "  exit status 0"
host=""
grep " $mnt " /proc/self/mounts > /dev/null && echo "  still mounted!" || echo "  /mnt/qvfs1 is no longer mounted"
grep "zrfs_host: " "$d/host.log" | show
