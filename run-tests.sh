#!/usr/bin/env bash
# Builds the system and runs every test: unit, integration over ptys, end-to-end, and
# the fuzz targets under libFuzzer for a fixed number of runs.
#   --asan   the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   --tsan   the same suite under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")"
mode=plain
[ "${1:-}" = "--asan" ] && mode=asan
[ "${1:-}" = "--tsan" ] && mode=tsan

scripts/ensure-packages.sh cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
    clang libclang-rt-14-dev libpci-dev libgsl-dev libhdf5-dev libmodbus-dev mbpoll hdf5-tools python3-h5py \
    socat gnuplot-nox util-linux

jobs=$(nproc)
case $mode in
    plain) dir=build; flags=() ;;
    asan) dir=build-asan; flags=(-DKAVEL_ASAN=ON) ;;
    tsan) dir=build-tsan; flags=(-DKAVEL_TSAN=ON) ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
status=0
ctest --test-dir "$dir" -j "$jobs" --output-on-failure </dev/null || status=$?

if [ $mode = plain ]; then
    cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DKAVEL_LIBFUZZER=ON >/dev/null
    cmake --build build-fuzz -j "$jobs" --target kavel_fuzz_targets
    for target in build-fuzz/bin/*_fuzz; do
        [ -x "$target" ] || continue
        echo "fuzzing $(basename "$target")"
        "$target" -runs=50000 -seed=1 -max_len=4096 -rss_limit_mb=1024 </dev/null 2>&1 | tail -n 1 || status=1
    done
fi
exit $status
