#!/bin/bash
# The namespace lab of the linux kernel in one command: a client and a
# server namespace joined to a router namespace in which kolvd runs with
# "kolvd_kernel" "linux"; two clients are added, UDP traffic is sent through
# the router, and the rates measured, "info" and the kernel's classes are
# shown. Needs root; touches nothing outside its own namespaces.
#   scripts/lab.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
export KOLVD_BUILD_DIR=$(realpath "${1:-build}")
exec tests/system/run_in_netns.sh python3 tests/system/lab.py
