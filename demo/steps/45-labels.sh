#!/usr/bin/env bash
# Volume labels: two file-backed disks, one in the GPT form and one in the
# VTOC form, labelled, read back and listed.
set -euo pipefail
dir="$WORK/labels45"
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
"$BUILD/demo/demo_labels" "$dir" | sed "s|$dir/||g; s/^/  /"
