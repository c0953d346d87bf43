#!/bin/bash
# Installs what kolvd needs to build and test on a fresh Debian machine.
# Packages already present are not touched; needs root (or sudo) only when
# something is missing.
set -e
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev openssl python3 iproute2 util-linux
          libbpf-dev libmnl-dev iperf3 ethtool iputils-ping bpftool)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=
    [ "$(id -u)" = 0 ] || SUDO=sudo
    echo "installing: ${missing[*]}"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
