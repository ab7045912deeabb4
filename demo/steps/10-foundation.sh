#!/usr/bin/env bash
# Runtime utilities: start-up, install directories, branding, the rotating
# debug log and RAS events. ZRFSROOT points into $WORK (set by scripts/demo).
set -euo pipefail
mkdir -p "$ZRFSROOT/config/oem"
printf 'BrandName Quelvorn Demo\nBrandCompanyAbbreviation HB-Demo\n' > "$ZRFSROOT/config/oem/oem.inf"
"$BUILD/demo/demo_foundation"
log="$ZRFSROOT/debug/qvfs_demo.log"
echo "First lines of the newest rotated log (${log##*/}_1):"
head -n 3 "${log}_1" | sed 's/^/  /'
echo "Last lines of the current log:"
tail -n 2 "$log" | sed 's/^/  /'
