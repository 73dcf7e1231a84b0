#!/usr/bin/env bash
# Builds the system and runs every test: unit, integration over ptys, end-to-end, and
# the fuzz targets under libFuzzer for a fixed number of runs from their corpus.
#   --asan   the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   --tsan   the tests of threaded code under ThreadSanitizer: the test folders that run
#            motor watchers, line peers or the detector receive thread (not those that
#            start programs or only parse files)
#   --fuzz   only the fuzz targets
set -euo pipefail
cd "$(dirname "$0")"
mode=plain
case "${1:-}" in
    --asan) mode=asan ;;
    --tsan) mode=tsan ;;
    --fuzz) mode=fuzz ;;
    "") ;;
    *) echo "usage: $0 [--asan | --tsan | --fuzz]" >&2; exit 2 ;;
esac

scripts/ensure-packages.sh cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
    clang libclang-rt-14-dev libpci-dev libgsl-dev libhdf5-dev libmodbus-dev mbpoll hdf5-tools python3-h5py \
    socat gnuplot-nox util-linux libcpp-httplib-dev nlohmann-json3-dev chromium

jobs=$(nproc)
# The whole library and simulator, and the test folders of threaded code (a new test
# folder with threads joins this list).
threaded='^(platform|camac|io|positioner|scaler|rawdata|control|mca|mesy|thermo|web|sim)/|^tools/[A-Z]'
threaded+='|^tests/(support|camac|control|integration|io|mesy|platform|positioner|scaler|sim|thermo|tools|web)/'
status=0

if [ $mode != fuzz ]; then
    case $mode in
        plain) dir=build; flags=() ;;
        asan) dir=build-asan; flags=(-DKAVEL_ASAN=ON) ;;
        tsan) dir=build-tsan; flags=(-DKAVEL_TSAN=ON "-DKAVEL_ONLY=$threaded") ;;
    esac
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure </dev/null || status=$?
fi

if [ $mode = plain ] || [ $mode = fuzz ]; then
    cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DKAVEL_LIBFUZZER=ON >/dev/null
    cmake --build build-fuzz -j "$jobs" --target kavel_fuzz_targets
    # New inputs go to a scratch directory: the committed corpus only seeds the runs.
    # A case that finds a fault is left in build-fuzz/findings/ for the corpus.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p build-fuzz/findings
    for target in build-fuzz/bin/*_fuzz; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus=()
        [ -d "fuzz/corpus/$name" ] && corpus=("fuzz/corpus/$name")
        mkdir -p "$scratch/$name"
        echo "fuzzing $name"
        if ! "$target" -runs=50000 -seed=1 -max_len=4096 -rss_limit_mb=1024 \
            -artifact_prefix="build-fuzz/findings/$name-" "$scratch/$name" "${corpus[@]}" \
            </dev/null >"$scratch/$name.log" 2>&1; then
            tail -n 40 "$scratch/$name.log"
            status=1
        else
            tail -n 1 "$scratch/$name.log"
        fi
    done
fi
exit $status
