#!/usr/bin/env bash
# The tree demo's output is what a user of the tool sees; it must match the
# golden file line for line.
#   run_tree_demo.sh DEMO GOLDEN
set -euo pipefail
root=$(mktemp -d /tmp/qvtreegolden.XXXXXX)
trap 'rm -rf "$root"' EXIT
ZRFSROOT="$root" "$1" > "$root/out"
diff -u "$2" "$root/out"
