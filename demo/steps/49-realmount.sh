#!/usr/bin/env bash
# qvfs1 mounted for real on this machine: the stand-in manager serves two
# labelled disk files, zrfs_host runs the kernel client in user space, the
# stand-in port mapper sets that client up, and the mount command's mount(2)
# goes to the host, which serves the file system through FUSE. Then the
# system's own commands work on it, and a second host (its own zrfs_host,
# port mapper and mount) sees the first host's changes and makes its own.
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
mkdir -p "$mnt"
host="" pmd="" host2="" pmd2="" fsm=""
cleanup() {
  # Each host unmounts what it serves when it stops; the servers go after
  # the hosts they serve.
  for p in $host $host2 $pmd $pmd2 $fsm; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for m in "$mnt" "$d/host2/mnt/qvfs1"; do
    if grep -q " $m " /proc/self/mounts; then umount -l "$m" || true; fi
  done
}
trap cleanup EXIT
# Waits (bounded) for a file to appear.
await() {
  for _ in $(seq 600); do [ -s "$1" ] || [ -S "$1" ] && return 0; sleep 0.05; done
  echo "$2 did not start" >&2
  exit 1
}
show() { sed "s|$d/host2/mnt/qvfs1|/mnt/qvfs1|g; s|$d|<work>|g; s/^/  /"; }

for i in 0 1; do
  "$BUILD/tests/client/qvt_labeldisk" "$d/qvfs1_d$i" 512 $sectors vtoc "qvfs1_d$i"
done
"$BUILD/sim/sim_fsmd" --portfile "$d/fsm.port" --disk qvfs1_d0=$sectors --disk qvfs1_d1=$sectors > "$d/fsm.log" &
fsm=$!
await "$d/fsm.port" sim_fsmd
# Host N: its zrfs_host serving the control device on its own socket, and
# its own port mapper (this host is qvhostN to the manager) that sets up its
# kernel client. HOSTPID and PMDPID name the processes started.
start_host() {
  local n=$1 hd=$2
  mkdir -p "$hd/root/config"
  QVFS_HOST_SOCKET="$hd/host.sock" "$BUILD/client/linuxif/fusehost/zrfs_host" -s "$hd/host.sock" 2> "$hd/host.log" &
  HOSTPID=$!
  await "$hd/host.sock" zrfs_host
  QVFS_HOST_SOCKET="$hd/host.sock" ZRFSROOT="$hd/root" "$BUILD/sim/sim_pmd" --portfile "$hd/pm.ports" \
    --manager "qvfs1=$(cat "$d/fsm.port")" --cctl qvfs1=0x2 --host "$n" \
    --disk "qvfs1_d0=$d/qvfs1_d0:$sectors" --disk "qvfs1_d1=$d/qvfs1_d1:$sectors" --kernel-client > "$hd/pmd.log" 2>&1 &
  PMDPID=$!
  await "$hd/pm.ports" sim_pmd
  echo "altpmap $(cut -d' ' -f1 "$hd/pm.ports")" > "$hd/root/config/fsports"
}
start_host 1 "$d"
host=$HOSTPID pmd=$PMDPID
export QVFS_HOST_SOCKET="$d/host.sock" ZRFSROOT="$d/root"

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

echo "a second host (its own zrfs_host, port mapper and mount at /mnt/qvfs1):"
echo "first host's notes" > "$mnt/notes.txt"
mkdir -p "$d/host2/mnt/qvfs1"
start_host 2 "$d/host2"
host2=$HOSTPID pmd2=$PMDPID
mnt2="$d/host2/mnt/qvfs1"
QVFS_HOST_SOCKET="$d/host2/host.sock" ZRFSROOT="$d/host2/root" "$BUILD/client/util/mount_zrfs" qvfs1 "$mnt2" 2>&1 | show
echo "  the second host reads what the first wrote: $(cat "$mnt2/notes.txt")"
echo "second host's reply" >> "$mnt2/notes.txt"
mv "$mnt2/notes.txt" "$mnt2/notes-v2.txt"
mkdir "$mnt2/from-host2"
echo "  the first host sees the second host's rename, append and mkdir:"
ls -A "$mnt" | show
sed 's/^/  /' "$mnt/notes-v2.txt" | show
rm "$mnt/notes-v2.txt"
rmdir "$mnt/from-host2"
[ -z "$(ls -A "$mnt2")" ] && echo "  the second host sees the first host's removals"

echo "stop zrfs_host on each host (it unmounts what it serves):"
for n in 1 2; do
  if [ $n = 1 ]; then p=$host m="$mnt" log="$d/host.log"; else p=$host2 m="$mnt2" log="$d/host2/host.log"; fi
  kill "$p"
  wait "$p" && echo "  host $n: exit status 0"
  if [ $n = 1 ]; then host=""; else host2=""; fi
  grep " $m " /proc/self/mounts > /dev/null && echo "  host $n: still mounted!" || echo "  host $n: /mnt/qvfs1 is no longer mounted"
  grep "zrfs_host: " "$log" | show
done
