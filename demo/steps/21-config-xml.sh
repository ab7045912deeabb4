#!/usr/bin/env bash
# A file-system configuration of ours changes format: stored as ASCII,
# converted to XML and stored in its place (the ASCII file kept in the
# history), read back and written as ASCII again; a changed text is checked
# and its findings shown as the response document.
set -euo pipefail
cleanup() { rm -rf "$ZRFSROOT/config/qvfs1.cfg" "$ZRFSROOT/config/qvfs1.cfgx" "$ZRFSROOT/data/qvfs1"; }
trap cleanup EXIT
"$BUILD/demo/demo_config_xml" | sed "s|$WORK/||g; s/[0-9-]\{10\}_[0-9-]\{8\}/<time>/g; s/^/  /"
