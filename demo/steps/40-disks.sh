#!/usr/bin/env bash
# Volume and disk library: the array table and the identification of a
# plain block device (a loop device over a sparse file, when run as root).
set -euo pipefail
echo "Array table (first lines):"
"$BUILD/demo/demo_disks" | head -n 14 | sed 's/^/  /'
if [ "$(id -u)" -ne 0 ] || ! command -v losetup >/dev/null; then
  echo "Loop device identification skipped (needs root and losetup)."
  exit 0
fi
img="$WORK/disk40.img"
truncate -s 64M "$img"
dev=$(losetup -f --show "$img")
trap 'losetup -d "$dev"; rm -f "$img"' EXIT
"$BUILD/demo/demo_disks" "$dev" | grep -v -e '^#' -e '^  "' -e '^$' | sed 's/^/  /'
