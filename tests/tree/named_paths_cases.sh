#!/usr/bin/env bash
# The named-path check on a small tree of its own, one file per case: which
# names count as paths of the tree, and which texts count as comments.
# Usage: named_paths_cases.sh <named_paths.sh> (run in a scratch folder)
set -euo pipefail
check=$1
root=$(mktemp -d "$PWD/named_paths.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/client/vfs/linux26" "$root/sim" "$root/tests"
touch "$root/client/vfs/zrmount.h" "$root/client/vfs/linux26/md_export.cpp" "$root/sim/sim_fsmd.cpp"

# file | text | expected result (ok: passes, bad: the missing path is reported)
cases=(
  "client/vfs/a.cpp|// see client/vfs/zrmount.h|ok"
  "client/vfs/b.cpp|// see client/vfs/zrgone.h|bad"
  "client/vfs/c.cpp|/* the table in
   client/vfs/zrgone.h */|bad"
  "client/vfs/d.cpp|const char *p = \"client/vfs/zrgone.h\";|ok"
  "client/vfs/e.cpp|const char *p = \"//\"; // client/vfs/zrgone.h|bad"
  "client/vfs/f.cpp|// beside it: linux26/md_export.cpp|ok"
  "client/vfs/g.cpp|// beside it: linux26/md_gone.cpp|bad"
  "client/vfs/h.cpp|// sys/mount.h and linux/fs.h are the system's|ok"
  "client/vfs/i.cpp|// /proc/self/mountinfo, https://example.com/x.html, ~/x/y.h|ok"
  "client/vfs/j.cpp|// sim/sim_namespace.* and sim/sim_fsmd, sim/sim_fsmd.cpp's|ok"
  "client/vfs/k.cpp|// (client/vfs/zrgone.h).|bad"
  "tests/l.sh|# run by sim/sim_gone.cpp|bad"
  "tests/m.sh|echo sim/sim_gone.cpp|ok"
  "NOTES.md|the manager is sim/sim_gone.cpp|bad"
  "NOTES2.md|the manager is \`sim/sim_fsmd.cpp\`|ok"
)
status=0
for c in "${cases[@]}"; do
  file=${c%%|*}
  rest=${c#*|}
  want=${rest##*|}
  text=${rest%|*}
  printf '%s\n' "$text" >"$root/$file"
  # bad only when the check reports a path of this file, not when it breaks
  if out=$("$check" "$root" "$file" 2>&1); then
    got=ok
  elif grep -q "^$file: " <<<"$out"; then
    got=bad
  else
    got="an error"
  fi
  if [ "$got" != "$want" ]; then
    echo "$file: expected $want, got $got: $out"
    status=1
  fi
  rm "$root/$file"
done
[ $status -eq 0 ] && echo "ok: ${#cases[@]} cases"
exit $status
