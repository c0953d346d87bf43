#!/bin/bash
# Runs one system test file in a network namespace of its own, loopback up,
# so that test files can run side by side without touching the host's
# network.
set -e
if [ "$(id -u)" != 0 ]; then
    echo "system tests need root (network and mount namespaces)" >&2
    exit 1
fi
exec unshare --net --fork -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
