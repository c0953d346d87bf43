#!/bin/bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan, in
# build-fuzz) and runs one of them for a while:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is control, conf, interp, arp, metrics or neigh (fuzz/fuzz_TARGET.cpp;
# neigh where the linux kernel is built). The seed corpus fuzz/corpus/TARGET
# is read and the inputs found are kept in build-fuzz/corpus/TARGET; a
# finding is written to build-fuzz/findings/ and ends the run with a failure.
# Copy a fixed finding into fuzz/corpus/TARGET: the test command replays it
# on every build from then on.
set -e
cd "$(dirname "$0")/.."
usage() {
    echo "usage: $0 control|conf|interp|arp|metrics|neigh SECONDS [libFuzzer options...]" >&2
    exit 2
}
target=$1
secs=$2
case "$target" in control|conf|interp|arp|metrics|neigh) ;; *) usage ;; esac
[[ "$secs" =~ ^[0-9]+$ ]] || usage
shift 2

scripts/setup.sh
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>"$probe/err"; then
    cat "$probe/err" >&2
    echo "clang++ cannot build a libFuzzer target (scripts/setup.sh installs clang and libclang-rt-dev)" >&2
    exit 1
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKOLVD_FUZZ=ON -DKOLVD_TESTS=OFF >/dev/null
ninja -C build-fuzz "fuzz_$target"
mkdir -p "build-fuzz/corpus/$target" build-fuzz/findings
dict=()
[ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
build-fuzz/fuzz/fuzz_$target -max_total_time="$secs" -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="build-fuzz/findings/$target-" "$@" \
    "build-fuzz/corpus/$target" "fuzz/corpus/$target" </dev/null
