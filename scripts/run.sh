#!/bin/bash
# Builds kolvd and starts it with the configuration in
# /usr/local/etc/kolvd.conf (built-in defaults where it is missing). Needs
# root: the daemon writes /var/run/kolvd.pid and programs the kernel (the
# simulated kernel unless "kolvd_kernel" says otherwise).
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build kolvd kolvctl
exec build/kolvd "$@"
