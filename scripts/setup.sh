#!/bin/bash
# Installs what kolvd needs to build and test on a fresh Debian machine.
# Packages already present are not touched; needs root (or sudo) only when
# something is missing.
set -e
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev openssl python3 iproute2 util-linux
          libbpf-dev libmnl-dev iperf3 ethtool iputils-ping bpftool nftables
          mandoc man-db systemd dpkg-dev file)
# Checked by the tests without what the package recommends: promtool
# (prometheus), which checks the metrics page.
lean=(prometheus)
missing=() missing_lean=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
for p in "${lean[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing_lean+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_lean[@]} -gt 0 ]; then
    SUDO=
    [ "$(id -u)" = 0 ] || SUDO=sudo
    echo "installing: ${missing[*]} ${missing_lean[*]}"
    $SUDO apt-get update -q
    [ ${#missing[@]} -eq 0 ] ||
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
    [ ${#missing_lean[@]} -eq 0 ] ||
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
            "${missing_lean[@]}"
fi
