#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when it is missing.
set -euo pipefail

# The i686 cross compiler builds the 32-bit x86 runtime files and the 32-bit varnhost (with its
# sanitizer runtimes); it installs beside the ARM cross compiler, which the multilib compiler would not.
# clang with its libFuzzer and sanitizer runtimes builds the fuzzing tree.
# libmodbus is the client of the serve benchmark (tools/serve_bench.cpp); mbpoll and pymodbus are the
# outside clients the tests of varnhost serve use (pymodbus imports serial_asyncio, which it only recommends).
# toml++ reads and writes the project file of `varnhost project` and `varnhost up`.
# ncurses and utf8proc draw run's live view; libvterm is the terminal its tests read the screen from.
packages=(cmake make g++ g++-arm-linux-gnueabi g++-i686-linux-gnu libasan8-i386-cross libubsan1-i386-cross
          qemu-user libgtest-dev libgmock-dev nlohmann-json3-dev libcli11-dev binutils
          clang libclang-rt-14-dev python3
          libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio
          # varnhost up: the service manager's notifications, the project file; the package's check
          libsystemd-dev libtomlplusplus-dev lintian
          # varnhost up's history of every pass
          libsqlite3-dev
          libncurses-dev libutf8proc-dev libvterm-dev
          # varnhost up's MQTT Sparkplug B edge node: the client, the payload schema's compilers (protobuf-c
          # for varnhost, protoc for the tests' python3-protobuf decoder), SQLite for store-and-forward;
          # its tests start mosquitto with a test CA (openssl) and read the store with sqlite3
          libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler
          mosquitto mosquitto-clients protobuf-compiler python3-protobuf openssl sqlite3
          # the web console: its server (with TLS), passwords and tokens, uPlot through npm at build
          # time; its tests drive Debian's headless chromium
          libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev libsodium-dev nodejs
          chromium chromium-driver python3-selenium
          # tools/hardware-check.sh: an emulated PC with a kernel, busybox and an initramfs of its own
          qemu-system-x86 linux-image-amd64 busybox-static cpio)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm: Debian's package, unless the nodejs installed brings its own.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
