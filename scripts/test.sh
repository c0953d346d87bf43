#!/bin/bash
# Builds kolvd three times (plain, AddressSanitizer+UBSan, ThreadSanitizer)
# and runs the whole test suite against each build. Fails when any test
# fails. System tests need root (network and mount namespaces).
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
run() { # build-dir sanitizer
    local dir=$1 san=$2
    echo "=== build $dir ${san:-plain}"
    # Warnings fail the plain build; the sanitizer builds show them but
    # GCC's instrumented code gives false maybe-uninitialized reports in
    # the standard library.
    local werror=ON
    [ -z "$san" ] || werror=OFF
    cmake -S . -B "$dir" -G Ninja -DKOLVD_SANITIZE="$san" -DKOLVD_WERROR=$werror >/dev/null
    ninja -C "$dir"
    echo "=== test $dir ${san:-plain}"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}
only=${1:-all}
[ "$only" = all ] || [ "$only" = plain ] && run build ""
[ "$only" = all ] || [ "$only" = asan ] && run build-asan address
[ "$only" = all ] || [ "$only" = tsan ] && run build-tsan thread
echo "=== all tests passed"
