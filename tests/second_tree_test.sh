#!/usr/bin/env bash
# Two build trees over one source. A second tree, its dist/ a copy of this tree's, builds only its
# board sheets, is packed by cpack from a copy of it, and is cleaned: every file of the copied
# dist/ is still there, its sheets are this tree's, and this tree's dist/ is as it was.
set -euo pipefail
source=$1
dist=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/log"
step() { "$@" >>"$log" 2>&1 || { cat "$log"; echo "failed: $*"; exit 1; }; }
listing() { (cd "$1" && find . -type f -exec sha256sum {} + | sort -k2); }

before=$(listing "$dist")
cp -a "$dist" "$work/dist"
seeded=$(cd "$work/dist" && find . -type f | sort)
step cmake -S "$source" -B "$work/tree" -DCMAKE_BUILD_TYPE=Release -DVARN_DIST="$work/dist" \
  -DVARN_WITH_CROSS=OFF -DVARN_WITH_FUZZ=OFF
step cmake --build "$work/tree" -j2 --target board_sheets
cp -a "$work/tree" "$work/copy"
(cd "$work/copy" && step cpack -G TGZ -B "$work/pack")
step cmake --build "$work/tree" --target clean

left=$(cd "$work/dist" && find . -type f | sort)
[ "$left" = "$seeded" ] ||
  { echo "the second tree removed from its dist/:"; comm -23 <(echo "$seeded") <(echo "$left"); exit 1; }
diff -r "$dist/docs/boards" "$work/dist/docs/boards"
[ "$(listing "$dist")" = "$before" ] || { echo "this tree's dist/ changed"; exit 1; }
echo "a second tree built, packed and cleaned: $(echo "$seeded" | wc -l) files of dist/ kept"
