#!/usr/bin/env bash
# Builds the system and runs a monochromator scan on the virtual instrument: MRotate
# across the rocking curve, 1 s of monitor counting per point, in a fresh working
# directory; then plots the monitor counts against the MRotate position.
#   --interactive   start the scan tool on the virtual instrument for you to drive
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
usage() {
    cat <<'USAGE'
usage: run-virtual-scan.sh [--interactive] [--help]
Builds the system and runs a monochromator scan on the virtual instrument (kavel_sim,
its serial line a link in the run's directory, so no root is needed): MRotate across the
rocking curve, 1 s of monitor counting per point, in a fresh directory under out/; then
plots the monitor counts against MRotate.
  --interactive   start the scan tool on the virtual instrument for you to drive
  --help          this text
USAGE
}
interactive=no
for arg in "$@"; do
    case $arg in
        --interactive) interactive=yes ;;
        --help) usage; exit 0 ;;
        *) echo "run-virtual-scan.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    esac
done

scripts/ensure-packages.sh cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
    libpci-dev libgsl-dev libhdf5-dev gnuplot-nox libcpp-httplib-dev nlohmann-json3-dev

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kavel_sim kavel_monochromator_scan

work="$root/out/scan-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$work"
cp examples/default "$work/default"
# The simulator's line lives in the run's directory: no root, no clash with another run.
link="$work/camac"

simlog="$work/kavel_sim.log"
build/bin/kavel_sim --camac-link "$link" >"$simlog" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q "kavel_sim ready" "$simlog" && break
    kill -0 $sim 2>/dev/null || { cat "$simlog" >&2; exit 1; }
    sleep 0.1
done

cd "$work"
if [ $interactive = yes ]; then
    echo "Virtual instrument running (its log: $simlog). Working directory: $work"
    "$root/build/bin/kavel_monochromator_scan" --port "$link" virtual_sample
    exit 0
fi

# Menu 3 is MRotate: move to 37950, then 13 points 50 pulses apart, 1 s each; 6 ends.
printf '3\n37950 37950 38550 50 1\n6\n' >dialogue.txt
echo "Running: kavel_monochromator_scan rocking_curve (dialogue from $work/dialogue.txt)"
"$root/build/bin/kavel_monochromator_scan" --port "$link" rocking_curve <dialogue.txt | tee dialogue.log

data="$work/rocking_curve_1.dat"
png="$work/rocking_curve.png"
cmake --build "$root/build" -j "$(nproc)" --target kavel_rawdata >/dev/null
echo
# The peak line; a scan without a measurable peak says why and is still plotted.
"$root/build/bin/kavel_rawdata" peak "$data" || true
"$root/build/bin/kavel_rawdata" plot "$data" -o "$png"
echo "Raw data file: $data"
echo "Plot:          $png"
