#!/usr/bin/env bash
# Runtime utilities: checksums, UTF-8 case mapping, client options file.
set -euo pipefail
"$BUILD/demo/demo_mntargs"
cat > "$WORK/client.opts" <<'OPTS'
# client options for one file system
fsname=qvfs1
mntpoint=/mnt/qvfs1
Threads=16
MountOptions=0x400
OPTS
"$BUILD/demo/demo_mntargs" "$WORK/client.opts"
echo "Threads=300" >> "$WORK/client.opts"
"$BUILD/demo/demo_mntargs" "$WORK/client.opts" || echo "(rejected as expected: status $?)"
