#!/usr/bin/env bash
# The Debian package: packed by CPack from the build, checked by lintian, installed into a scratch
# root with dpkg, run from there (a driver shown, a project run by varnhost up with the drivers it
# finds beside its bin/, read over Modbus), its unit file verified, then removed without a trace.
# Exit 77 (skipped) with the reason where this machine cannot do a part of it.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
up_pid=""
cleanup() {
  [ -n "$up_pid" ] && kill -9 "$up_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
skip() { echo "skipped: $*"; exit 77; }
for tool in cpack dpkg-deb dpkg lintian mbpoll; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
(cd "$build" && cpack -G DEB -B "$work/pack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/pack/varn_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one package, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}

# What it holds: the driver files of the board list beside bin/, the three builds of varnhost, the
# sheets, the unit, the command on the path.
generated="$build/generated/varn"
expected=$(sed -n 's/^VARN_BOARD_FILE("\([^"]*\)".*/\1/p' "$generated/board_files.inc" | sort)
listing=$(dpkg-deb -c "$deb")
drivers=$(awk '{print $6}' <<<"$listing" | sed -n -E 's#^\./usr/lib/varn/([^/]*\.(dll|drv))$#\1#p' | sort)
[ "$drivers" = "$expected" ] || { echo "driver files differ:"; diff <(echo "$expected") <(echo "$drivers"); exit 1; }
for f in ./usr/lib/varn/bin/varnhost ./usr/lib/varn/bin/varnhost_i386 ./usr/lib/varn/bin/varnhost_ARMV4 \
  ./lib/systemd/system/varnhost@.service ./usr/share/doc/varn/copyright ./usr/lib/varn/docs/boards/tavrel.md; do
  grep -q " $f\$" <<<"$listing" || { echo "the package lacks $f"; exit 1; }
done
grep -q ' ./usr/bin/varnhost -> ../lib/varn/bin/varnhost$' <<<"$listing" || { echo "no /usr/bin/varnhost link"; exit 1; }

# lintian: no error and no warning beyond the overrides the package gives reasons for.
lintian --no-tag-display-limit --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; echo "lintian found faults"; exit 1; }

# Installed into a scratch root: dpkg's own database there, nothing of this machine's touched.
[ "$(id -u)" -eq 0 ] || skip "installing into a scratch root needs root (dpkg --root)"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
[ "$(readlink -f "$root/usr/bin/varnhost")" = "$root/usr/lib/varn/bin/varnhost" ] || { echo "bad link"; exit 1; }
"$root/usr/bin/varnhost" show "$root/usr/lib/varn/Tavrel.dll" >/dev/null

# varnhost project and up from the package: the drivers found beside its bin/, a unit read over Modbus.
project="$work/project"
"$root/usr/bin/varnhost" project new "$project" >/dev/null
"$root/usr/bin/varnhost" project add "$project" gate --board halvex --cycle 100 --unit 3 --input di=129 >/dev/null
"$root/usr/bin/varnhost" up "$project" --modbus 127.0.0.1:0 --http 127.0.0.1:0 >"$work/up.out" 2>"$work/up.err" &
up_pid=$!
port=""
for _ in $(seq 600); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/up.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/up.err"; echo "varnhost up did not listen"; exit 1; }
read_ok=""
for _ in $(seq 600); do
  if mbpoll -m tcp -p "$port" -a 3 -0 -1 -t 1 -r 0 -c 8 127.0.0.1 >"$work/mbpoll.out" 2>&1; then read_ok=1; break; fi
  sleep 0.1
done
[ -n "$read_ok" ] || { cat "$work/mbpoll.out" "$work/up.err"; echo "unit 3 never answered"; exit 1; }
# di = 129: bits 0 and 7 of the Halvex's input port.
grep -q '^\[0\]:[[:space:]]*1$' "$work/mbpoll.out" && grep -q '^\[7\]:[[:space:]]*1$' "$work/mbpoll.out" &&
  grep -q '^\[1\]:[[:space:]]*0$' "$work/mbpoll.out" || { cat "$work/mbpoll.out"; exit 1; }
# The web console from the package: its pages are inside varnhost. Without users it says how to add
# one; with one, its login page is served.
console=$(sed -n 's/.*the console on \(http:[^ ]*\).*/\1/p' "$work/up.out")
[ -n "$console" ] || { cat "$work/up.out"; echo "varnhost up did not say where its console is"; exit 1; }
curl -s "$console/login" | grep -q "varnhost project passwd" || { echo "no users: the console did not say so"; exit 1; }
echo "a-long-password" | "$root/usr/bin/varnhost" project passwd "$project" anna --role operator >/dev/null
curl -sf "$console/login" | grep -q "<h1>varnhost console</h1>" || { echo "the console's login page is missing"; exit 1; }
kill -TERM "$up_pid"
wait "$up_pid" || { cat "$work/up.err"; echo "varnhost up did not end with 0"; exit 1; }
up_pid=""

# The unit file as systemd reads it, for this project, its command the scratch root's.
if command -v systemd-analyze >/dev/null && command -v systemd-escape >/dev/null; then
  mkdir "$work/units"
  sed "s|/usr/bin/varnhost|$root/usr/bin/varnhost|" "$root/lib/systemd/system/varnhost@.service" \
    >"$work/units/varnhost@.service"
  instance="varnhost@$(systemd-escape --path "$project").service"
  (cd "$work/units" && systemd-analyze verify "$work/units/$instance") >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; echo "systemd-analyze refuses the unit"; exit 1; }
else
  echo "the unit file is not verified: systemd-analyze is not installed"
fi

dpkg --root="$root" --force-depends --force-script-chrootless -r varn >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
left=$(find "$root" -path "$root/var" -prune -o -type f -print)
[ -z "$left" ] || { echo "left behind after removal:"; echo "$left"; exit 1; }
echo "package $(basename "$deb"): lintian clean, installed, run and removed in a scratch root"
