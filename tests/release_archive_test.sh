#!/usr/bin/env bash
# The release archive: packed by CPack from the build, unpacked, every file checked against the
# manifest, and the files a release holds all there.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G TGZ -B "$work/pack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
archives=("$work"/pack/varn-*-Linux.tar.gz)
[ ${#archives[@]} -eq 1 ] || { echo "expected one archive, got: ${archives[*]}"; exit 1; }
tar -xzf "${archives[0]}" -C "$work"
top=$(basename "${archives[0]}" .tar.gz)
cd "$work/$top"
sha256sum --quiet -c SHA256SUMS
drivers=$(find . -maxdepth 1 \( -name '*.dll' -o -name '*.drv' \) | wc -l)
[ "$drivers" -eq 51 ] || { echo "expected 51 driver files, found $drivers"; exit 1; }
for f in bin/varnhost bin/varnhost_i386 bin/varnhost_ARMV4; do [ -x "$f" ] || { echo "missing $f"; exit 1; }; done
sheets=$(ls docs/boards/*.md | wc -l)
[ "$sheets" -eq 17 ] || { echo "expected 17 board sheets, found $sheets"; exit 1; }
# Every file of the archive is in the manifest.
listed=$(wc -l < SHA256SUMS)
present=$(find . -type f ! -name SHA256SUMS | wc -l)
[ "$listed" -eq "$present" ] || { echo "manifest lists $listed files, archive holds $present"; exit 1; }
# The packed varnhost runs a packed driver.
bin/varnhost show Tavrel.dll >/dev/null
echo "release archive ${top}.tar.gz: $listed files verified"
