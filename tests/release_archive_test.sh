#!/usr/bin/env bash
# The release archive: packed by CPack from the build, unpacked, every file checked against the
# manifest, and the files a release holds all there.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G TGZ -B "$work/pack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
archives=("$work"/pack/varn-*-Linux.tar.gz)
[ ${#archives[@]} -eq 1 ] || { echo "expected one archive, got: ${archives[*]}"; exit 1; }
tar -xzf "${archives[0]}" -C "$work"
top=$(basename "${archives[0]}" .tar.gz)
cd "$work/$top"
sha256sum --quiet -c SHA256SUMS
# The driver files and board sheets are exactly those of the board list the build generated.
generated="$build/generated/varn"
expected=$(sed -n 's/^VARN_BOARD_FILE("\([^"]*\)".*/\1/p' "$generated/board_files.inc" | sort)
configuration=$(grep -m1 '\.dll$' <<<"$expected")
drivers=$(find . -maxdepth 1 \( -name '*.dll' -o -name '*.drv' \) -printf '%f\n' | sort)
[ -n "$expected" ] && [ "$drivers" = "$expected" ] ||
  { echo "driver files differ from the board list:"; diff <(echo "$expected") <(echo "$drivers"); exit 1; }
for f in bin/varnhost bin/varnhost_i386 bin/varnhost_ARMV4; do [ -x "$f" ] || { echo "missing $f"; exit 1; }; done
expected=$(sed -n 's/^VARN_BOARD(\(.*\))$/\1.md/p' "$generated/board_list.inc" | tr '[:upper:]' '[:lower:]' | sort)
sheets=$(find docs/boards -name '*.md' -printf '%f\n' | sort)
[ -n "$expected" ] && [ "$sheets" = "$expected" ] ||
  { echo "board sheets differ from the board list:"; diff <(echo "$expected") <(echo "$sheets"); exit 1; }
# The README speaks of the unpacked archive, not of the source tree.
! grep -nE '\./build\.sh|\./test\.sh|tests/|dist/' README.md || { echo "README.md speaks of the source tree"; exit 1; }
grep -q 'bin/varnhost' README.md || { echo "README.md names no bin/varnhost"; exit 1; }
# Every file of the archive is in the manifest.
listed=$(wc -l < SHA256SUMS)
present=$(find . -type f ! -name SHA256SUMS | wc -l)
[ "$listed" -eq "$present" ] || { echo "manifest lists $listed files, archive holds $present"; exit 1; }
# Installed into a folder that holds other files, the release has the same manifest: its own files.
mkdir "$work/prefix"
echo other >"$work/prefix/other.txt"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
diff SHA256SUMS "$work/prefix/SHA256SUMS" || { echo "the installed manifest differs from the packed one"; exit 1; }
# The packed varnhost runs a packed driver.
bin/varnhost show "$configuration" >/dev/null
echo "release archive ${top}.tar.gz: $listed files verified"
