#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
set -euo pipefail
packages=(make cmake ninja-build g++ clang llvm libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libfmt-dev tmux python3 sigrok-cli
          lrzsz python3-serial picocom libtelnet-dev pkg-config libmodbus-dev socat mbpoll python3-pymodbus python3-serial-asyncio
          libcpp-httplib-dev prometheus
          qemu-system-x86 linux-image-amd64 busybox-static)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
