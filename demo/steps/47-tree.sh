#!/usr/bin/env bash
# The administration object tree as a graphical tool drives it, in text: two
# computers with their file systems, disks, stripe groups, quality of
# service, clients, quotas and debug flags, then a failover.
set -euo pipefail
"$BUILD/demo/demo_tree"
