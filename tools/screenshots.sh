#!/usr/bin/env bash
# Takes the README's pictures: the live view of `varnhost run` in a terminal (tmux in an xterm) and
# a bus trace in GTKWave, each on a virtual X display, saved as docs/liveview.png and
# docs/waveform.png. Installs what it needs (Debian packages); not part of the build or the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(xvfb xterm tmux gtkwave xdotool x11-utils fonts-wqy-zenhei imagemagick)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ -n "${missing[*]// /}" ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends ${missing[*]}
fi
[ -x dist/bin/varnhost ] || { echo "build first: ./build.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'tmux -L shots kill-server 2>/dev/null || true; kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
display=:57
Xvfb $display -screen 0 1280x1024x24 >/dev/null 2>&1 &
sleep 1
export DISPLAY=$display

# Snaps the whole virtual screen, cropped to the window's size from the top left.
snap() { import -window root -crop "$2+0+0" +repage "$1"; }

# The live view: a run on the real clock, so the table is redrawn cycle after cycle; the picture
# is taken while the view stands, some ten cycles in.
command="dist/bin/varnhost run dist/TavrelE.drv --board tavrel --clock real --cycles 40 --input ad0=1.25 \
--input ad1=-2.5 --input counter0_hz=5000 --write 'VARN_WRITE(5=2.5)'"
tmux -L shots -f /dev/null new-session -d -s live -x 100 -y 56 "bash -c \"$command; sleep 30\""
tmux -L shots set -g status off
xterm -geometry 100x56+0+0 -fa 'DejaVu Sans Mono' -fd 'WenQuanYi Zen Hei' -fs 10 -bg '#101418' \
  -fg '#d8dee9' -e tmux -L shots attach -t live &
sleep 12
snap docs/liveview.png "$(xwininfo -root -tree | awk '/xterm/ {print $(NF-1); exit}' | cut -d+ -f1)"
tmux -L shots kill-server || true

# The waveform: one acquisition pass and a D/A write of the Tavrel x86 driver, as a script traced.
cat > "$work/tavrel.json" <<JSON
{"driver": "dist/TavrelE.drv", "bus": {"board": "tavrel", "inputs": {"ad0": 1.25}},
 "calls": [{"call": "SvrGetProperty"}, {"call": "SvrSetProperty", "set": {}}, {"call": "SvrInitDevSet"},
           {"call": "SvrInitDevRun"}, {"call": "SvrDevIOCtrl", "command": "VARN_WRITE(5=2.5)"},
           {"call": "SvrCollectDevData", "enabled": 1}]}
JSON
dist/bin/varnhost script "$work/tavrel.json" --vcd "$work/tavrel.vcd" >/dev/null
# The signals to show, in the order of the trace's declarations, and a window of some 20 us from just
# before the end of the first wait (10 ms on the virtual clock), where a conversion is read.
first_wait_end=$(awk '/^#/ {t = substr($1, 2); if (waiting) {print t; exit}} /^b[01]+ !$/ && $1 != "b0" {waiting = 1}' \
  "$work/tavrel.vcd")
{
  echo "[dumpfile] \"$work/tavrel.vcd\""
  echo "[timestart] $((first_wait_end - 3000))"
  echo "[size] 1280 760"
  echo "[pos] 0 0"
  echo "*-12.000000 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1"
  echo "[sst_width] 1"
  echo "[signals_width] 190"
  echo "[sst_expanded] 0"
  awk '$1 == "$var" {w = $3; n = $5; if (n == "wait_ms") print "@24\nbus." n; else print "@22\nbus." n "[" w - 1 ":0]"}' \
    "$work/tavrel.vcd"
} > "$work/tavrel.gtkw"
gtkwave -a "$work/tavrel.gtkw" "$work/tavrel.vcd" >/dev/null 2>&1 &
sleep 6
snap docs/waveform.png 1280x760
echo "docs/liveview.png and docs/waveform.png written"
