#!/usr/bin/env bash
# varnhost run --hardware on a PC of its own: boots a throw-away qemu-system-x86_64 guest (this
# machine's Debian kernel, busybox, an initramfs made here) whose 8254 system timer sits at ports
# 0x40-0x43, and runs the hardware mode there, both the 64-bit varnhost (which hands the 32-bit
# runtime files to varnhost_i386) and varnhost_i386 itself:
#   - Wexlor at base 0x38 and Gurnish at base 0x40 program the guest's 8254 and read its counters in
#     every pass: each count fresh, falling at 1.193182 MHz between passes;
#   - a port outside the granted range ends the call with its name; a range over the timer is refused
#     without --allow-system-ports; a 64-bit configuration file reaches its ports from the 64-bit build.
# Exit status: 0 passed, 1 failed, 77 skipped (no qemu-system-x86_64 or no kernel image; the reason
# is printed). Environment: VARN_DIST (the built files, default dist/), VARN_GUEST_KERNEL (a
# vmlinuz), VARN_GUEST_TIMEOUT (seconds, default 600), VARN_GUEST_LOG (keep the guest's console there).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

skip() {
  echo "hardware-check: skipped: $*"
  exit 77
}
fail() {
  echo "hardware-check: FAILED: $*" >&2
  exit 1
}

qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed (Debian: qemu-system-x86)"
kernel=${VARN_GUEST_KERNEL:-$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)}
[ -n "$kernel" ] && [ -r "$kernel" ] || skip "no readable kernel image (${kernel:-none in /boot}; Debian: linux-image-amd64)"
busybox=$(command -v busybox) || skip "busybox is not installed (Debian: busybox-static)"
command -v cpio >/dev/null || skip "cpio is not installed"
dist=${VARN_DIST:-$root_dir/dist}
for f in bin/varnhost bin/varnhost_i386 WexlorE.drv GurnishE.drv Dastro.dll; do
  [ -e "$dist/$f" ] || fail "$dist/$f is missing: build first"
done
i386_sysroot=${VARNHOST_I386_SYSROOT:-/usr/i686-linux-gnu}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
guest=$work/root
guest_i386=$guest/usr/i686-linux-gnu/lib  # where the 64-bit varnhost looks for them by default
mkdir -p "$guest"/{bin,lib,proc,sys,dev,tmp,varn/bin} "$guest_i386"

# A file with the shared libraries it needs, at the same paths in the guest.
copy_with_libraries() {
  install -D -m 755 "$1" "$guest$2"
  { ldd "$1" 2>/dev/null || true; } | { grep -o '/[^ ]*' || true; } | while read -r lib; do
    [ -e "$guest$lib" ] || install -D -m 755 "$(readlink -f "$lib")" "$guest$lib"
  done
}
# The 32-bit libraries are found by name in the i686 sysroot, following what each one needs.
copy_i386_needs() {
  local name
  for name in $(objdump -p "$1" | awk '/NEEDED/ {print $2}'); do
    [ -e "$guest_i386/$name" ] && continue
    [ -e "$i386_sysroot/lib/$name" ] || fail "$name (needed by $1) is not in $i386_sysroot/lib"
    install -m 755 "$(readlink -f "$i386_sysroot/lib/$name")" "$guest_i386/$name"
    copy_i386_needs "$i386_sysroot/lib/$name"
  done
}

copy_with_libraries "$busybox" /bin/busybox
copy_with_libraries "$dist/bin/varnhost" /varn/bin/varnhost
install -m 755 "$dist/bin/varnhost_i386" "$guest/varn/bin/varnhost_i386"
install -m 755 "$(readlink -f "$i386_sysroot/lib/ld-linux.so.2")" "$guest_i386/ld-linux.so.2"
copy_i386_needs "$dist/bin/varnhost_i386"
install -m 644 "$dist/WexlorE.drv" "$dist/GurnishE.drv" "$dist/Dastro.dll" "$guest/varn/"
# The configuration builds' GBK texts go through the C library's converters.
gconv=$(dirname "$(readlink -f "$(ldd "$dist/bin/varnhost" | awk '/libc.so.6/ {print $3}')")")/gconv
mkdir -p "$guest$gconv"
cp -r "$gconv"/gconv-modules* "$gconv/GBK.so" "$guest$gconv/"
# The loader of a 32-bit system, for varnhost_i386 started on its own.
ln -s /usr/i686-linux-gnu/lib/ld-linux.so.2 "$guest/lib/ld-linux.so.2"

# The guest's program: each check between markers with its exit status, then power off.
cat >"$guest/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
cd /varn
check() {
  name=$1
  shift
  echo "@@check $name"
  "$@" 2>&1
  echo "@@status $name $?"
}
base='设备IO基地址(16进制)'
repeat='重复采集次数=0'  # no conversions: a pass reads the counters with no wait after them
check wexlor64 bin/varnhost run WexlorE.drv --hardware --set "$base=38" --set "$repeat" --allow-system-ports --cycles 8
export LD_LIBRARY_PATH=/usr/i686-linux-gnu/lib  # varnhost_i386's libraries, where a 32-bit system has its own
check wexlor32 bin/varnhost_i386 run WexlorE.drv --hardware --set "$base=38" --set "$repeat" --allow-system-ports \
  --cycles 8 --clock real
check gurnish64 bin/varnhost run GurnishE.drv --hardware --set "$base=40" --allow-system-ports --cycles 8
check gurnish32 bin/varnhost_i386 run GurnishE.drv --hardware --set "$base=40" --allow-system-ports --cycles 8
unset LD_LIBRARY_PATH
check outside bin/varnhost run WexlorE.drv --hardware --set "$base=38" --ports 0x40-0x43 --allow-system-ports
check system bin/varnhost run WexlorE.drv --hardware --set "$base=38"
check dastro64 bin/varnhost run Dastro.dll --hardware --set '设备IO基地址(十进制)=768' --cycles 1
check dastro64outside bin/varnhost run Dastro.dll --hardware --set '设备IO基地址(十进制)=768' --ports 0x301-0x301
echo "@@done"
poweroff -f
EOF
chmod 755 "$guest/init"
(cd "$guest" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

accel=${VARN_GUEST_ACCEL:-tcg}
log=${VARN_GUEST_LOG:-$work/console.log}
echo "hardware-check: booting $(basename "$kernel") under qemu ($accel)"
timeout "${VARN_GUEST_TIMEOUT:-600}" "$qemu" -machine pc,accel="$accel" -m 512 -nodefaults -display none \
  -no-reboot -serial "file:$log" -kernel "$kernel" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 ${VARN_GUEST_QUIET-quiet loglevel=1} panic=-1 rdinit=/init" || fail "qemu ended with status $? (log: $log)"
tr -d '\r' <"$log" >"$work/console.txt"
grep -q '^@@done' "$work/console.txt" || fail "the guest did not finish its checks (log: $log)"

# One check's output and status.
output() { awk -v n="$1" '$1 == "@@check" {on = $2 == n; next} $1 == "@@status" {on = 0} on' "$work/console.txt"; }
status() { awk -v n="$1" '$1 == "@@status" && $2 == n {print $3}' "$work/console.txt"; }

failures=0
report() {
  if [ "$2" = ok ]; then
    echo "  ok    $1${3:+: $3}"
  else
    echo "  FAIL  $1: $3"
    output "$1" | sed 's/^/        | /'
    failures=$((failures + 1))
  fi
}

# The counters a run read: per cycle its time and the first two counters (the third's gate is the
# PC speaker's, held low). Each count must differ from the last, and from the second pass on the
# fall between two passes must match 1193182 Hz times the time between them, modulo the counter's
# period of 65535 counts, within the jitter of the guest's clock (3 ms of counts). The first pass
# pays for loading the driver's code between its counter reads and its time stamp.
check_counters() {
  local name=$1 first=$2
  [ "$(status "$name")" = 0 ] || {
    report "$name" fail "exit status $(status "$name")"
    return
  }
  local verdict
  verdict=$(output "$name" | awk -v first="$first" '
    /^cycle [0-9]+ / { n++; match($0, /t = [0-9.]+/); t[n] = substr($0, RSTART + 4, RLENGTH - 4); row = 0; next }
    n > 0 && row < 2 && $2 ~ ("^" first "[01]$") { c[n, row] = $3; row++ }  # index, name, count
    /port reads/ { counted = 1 }
    /port accesses are not seen under --hardware/ { said = 1 }
    END {
      if (counted || !said) { print "fail: the output does not say that port accesses are not seen"; exit }
      if (n < 4) { print "fail: only " n " cycles"; exit }
      worst = 0
      for (i = 2; i <= n; i++)
        for (k = 0; k < 2; k++) {
          if (!((i, k) in c) || !((i - 1, k) in c)) { print "fail: no count of counter " k " in cycle " i; exit }
          if (c[i, k] == c[i - 1, k]) { print "fail: counter " k " repeats " c[i, k] " in cycle " i; exit }
          if (i == 2) continue
          fall = (c[i - 1, k] - c[i, k]) % 65535; if (fall < 0) fall += 65535
          expected = (1193182 * (t[i] - t[i - 1])) % 65535
          d = fall - expected; if (d < 0) d = -d; if (d > 65535 / 2) d = 65535 - d
          if (d > worst) worst = d
        }
      if (worst > 3580) print "fail: a fall is " worst " counts off 1.193182 MHz"
      else printf "ok %d passes, falls within %d counts (%.2f ms) of 1.193182 MHz\n", n, worst, worst / 1193.182
    }')
  report "$name" "${verdict%% *}" "${verdict#* }"
}

check_message() {
  local name=$1 want_status=$2 text=$3
  if [ "$(status "$name")" = "$want_status" ] && output "$name" | grep -qF -- "$text"; then
    report "$name" ok "$text"
  else
    report "$name" fail "wanted status $want_status and \"$text\", got status $(status "$name")"
  fi
}

echo "hardware-check: results from the guest"
check_counters wexlor64 脉冲计数
check_counters wexlor32 脉冲计数
check_counters gurnish64 计数器
check_counters gurnish32 计数器
check_message outside 2 "varnhost: port 0x3F is outside the granted range 0x40-0x43 (SvrSetProperty)"
check_message system 2 "the ports 0x38-0x44 reach the system timer (8254) (0x40-0x43)"
check_message dastro64 0 "on the real ports 0x300-0x307 of this machine"
check_message dastro64outside 2 "varnhost: port 0x300 is outside the granted range 0x301-0x301 (SvrCollectDevData)"
if [ "$failures" -ne 0 ]; then
  echo "hardware-check: $failures check(s) failed (guest console: $log)" >&2
  exit 1
fi
echo "hardware-check: passed"
