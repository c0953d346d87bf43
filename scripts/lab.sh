#!/bin/bash
# The namespace lab of the linux kernel in one command: builds kolvd (into
# build/, or the directory given), makes a client and a server namespace
# joined to a router namespace in which kolvd runs with "kolvd_kernel"
# "linux", adds two clients, sends UDP traffic through the router and shows
# the rates measured, "info" and the kernel's classes. Needs root; touches
# nothing outside its own namespaces.
#   scripts/lab.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
dir=${1:-build}
scripts/setup.sh
cmake -S . -B "$dir" -G Ninja >/dev/null
ninja -C "$dir" kolvd >/dev/null
export KOLVD_BUILD_DIR=$(realpath "$dir")
exec tests/system/run_in_netns.sh python3 tests/system/lab.py
