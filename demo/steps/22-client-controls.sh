#!/usr/bin/env bash
# Client controls of our site: who may mount qvfs1 and with which rights,
# read into the name server's tables; a file with one bad entry leaves the
# tables empty. Then a configuration of ours as the flat record.
set -euo pipefail
"$BUILD/demo/demo_client_controls" "$WORK"
