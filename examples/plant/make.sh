#!/bin/sh
# The commands that made this example plant: `sh examples/plant/make.sh DIR [VARNHOST [DRIVERS]]`
# makes it anew in DIR (a test does, and finds the same bytes as here). Two Tavrels at 0x100 and
# 0x200, Virdan digital I/O, a Fenraux D/A board, a Stavik counter board, a Rindavo multifunction
# board (x86 runtime builds) and a Halvex digital I/O board on its ARM runtime build (memory-mapped
# ports, under qemu-arm), each simulated at its own ports.
set -eu
dir=$1
varnhost=${2:-dist/bin/varnhost}
drivers=${3:+--drivers $3}

# shellcheck disable=SC2086 # $drivers is the option and its value, or nothing
project() { "$varnhost" project "$@" $drivers; }

project new "$dir"
project add "$dir" press1 --board tavrel --base 0x100 --input ad0=1.25 --input ad1=-0.5 --input counter0_hz=5000 \
  --set '8255端口PA=1 - 数字量输出' --set '重复采集次数=3'
project add "$dir" press2 --board tavrel --base 0x200 --input ad0=2.5 --input range=10 --input counter1_hz=120 \
  --set '输入量程=1 - ±10V'
project add "$dir" doors --board virdan --base 0x300 --input pa0=165 --input pb0=15 --cycle 250 \
  --set '8255端口PB0=1 - 数字量输出'
project add "$dir" valves --board fenraux --base 640 --input range1=1 \
  --set 'D/A1输出范围选择=1 - 0 - 10V'
project add "$dir" counters --board stavik --base 576 --input counter0_hz=1000 --input counter3_hz=60 --cycle 500
project add "$dir" mixer --board rindavo --base 800 --input ad0=4.5 --input ad3=-1.25 --input di_low=90 --cycle 2000 \
  --set 'AD输入方式=双端输入' --set 'JP5跳线方式选择=1 - ±5V'
project add "$dir" gate --board halvex --build arm --input di=129 --cycle 250
