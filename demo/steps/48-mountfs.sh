#!/usr/bin/env bash
# The kernel client mounts qvfs1 on the stand-in manager with two labelled
# files as its disks, answers statfs, and unmounts.
set -euo pipefail
for i in 0 1; do
  "$BUILD/tests/client/qvt_labeldisk" "$WORK/qvfs1_d$i" 512 1048576 vtoc "qvfs1_d$i"
done
"$BUILD/demo/demo_mountfs" "$WORK/qvfs1_d0" "$WORK/qvfs1_d1"
