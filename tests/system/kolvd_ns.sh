#!/bin/bash
# kolvd_ns.sh ROOT COMMAND...
#
# Runs COMMAND in a mount namespace of its own in which the daemon's fixed
# paths are directories under ROOT:
#   /usr/local/etc  -> ROOT/etc   (kolvd.conf, rc.d/10.firewall.sh)
#   /run (/var/run) -> ROOT/run   (kolvd.pid, kolvd-kernel.sock)
#   /mnt/flashcard  -> ROOT/flash (kolvd.crt, kolvd.key)
#   /dev            -> ROOT/dev   (the host's null, zero, random ... and a
#                                  socket "log" that the test reads)
# Nothing outside ROOT is changed.
set -e
root=$1
shift
exec unshare --mount --propagation private -- bash -s "$root" "$@" <<'INNER'
set -e
root=$1
shift
mkdir -p "$root/etc/rc.d" "$root/run" "$root/flash" "$root/dev"
mount --bind "$root/etc" /usr/local/etc
mount --bind "$root/run" /run
mount -t tmpfs kolvd-mnt /mnt
mkdir -p /mnt/flashcard
mount --bind "$root/flash" /mnt/flashcard
for d in null zero full random urandom tty; do
    [ -e "/dev/$d" ] || continue
    [ -e "$root/dev/$d" ] || touch "$root/dev/$d"
    mount --bind "/dev/$d" "$root/dev/$d"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount --bind /dev/pts "$root/dev/pts" 2>/dev/null || true
mount -t tmpfs kolvd-shm "$root/dev/shm"
ln -sfn /proc/self/fd "$root/dev/fd"
ln -sfn /proc/self/fd/0 "$root/dev/stdin"
ln -sfn /proc/self/fd/1 "$root/dev/stdout"
ln -sfn /proc/self/fd/2 "$root/dev/stderr"
mount --rbind "$root/dev" /dev
exec "$@" </dev/null
INNER
