#!/usr/bin/env bash
# Line-oriented configuration files: a manager list and a variables file are
# written, read back and printed; the saved files are shown as they are on disk.
set -euo pipefail
conf="$WORK/zrfs/config"
mkdir -p "$conf"
printf 'minport 0x400\nmaxport 2048\naltpmap 5164\n' > "$conf/fsports"
"$BUILD/demo/demo_config_files" "$conf"
echo "--- $conf/fsmlist"
cat "$conf/fsmlist"
echo "--- $conf/demo.conf"
cat "$conf/demo.conf"
