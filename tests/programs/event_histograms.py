#!/usr/bin/python3
"""Reads a detector event file with h5py, apart from the program that wrote it.

  compare FILE.nxs BASE MODULE:TUBE...   rebuilds each tube's position x amplitude
      histogram from event_id and pulse_height and compares it count for count with
      the raw file BASE_raw<N>.dat of the same run (N-th MODULE:TUBE).
  bounded FILE.nxs IMAGE                 the events of a file cut short: none beyond
      the image's count of its cell ("tube position amplitude count", module 0), and
      an index that points into the events.

Pixel: (module * 64 + tube) * 1024 + position.
"""
import sys
from collections import Counter

import h5py
import numpy

EVENTS = "/entry/instrument/detector/events"


def events(path):
    with h5py.File(path, "r") as f:
        group = f[EVENTS]
        if group.attrs["NX_class"] not in ("NXevent_data", b"NXevent_data"):
            raise SystemExit("events are not NXevent_data")
        ids = group["event_id"][()]
        heights = group["pulse_height"][()]
        index = group["event_index"][()]
        zero = group["event_time_zero"][()]
        offsets = group["event_time_offset"][()]
    if not (len(ids) == len(heights) == len(offsets)) or len(index) != len(zero):
        raise SystemExit("event fields of different lengths: %d %d %d, %d %d" %
                         (len(ids), len(heights), len(offsets), len(index), len(zero)))
    if len(index) and (numpy.any(numpy.diff(index) < 0) or index[0] != 0 or index[-1] > len(ids)):
        raise SystemExit("event_index does not point into the events")
    return ids, heights


def raw_matrix(path):
    with open(path) as f:
        header = f.readline().rstrip("\n")
        if header != "#down: position, left: amplitudes":
            raise SystemExit("%s: not a raw file: %r" % (path, header))
        rows = [list(map(int, line.split())) for line in f]
    return numpy.array(rows, dtype=numpy.int64)


def compare(path, base, tubes):
    ids, heights = events(path)
    bad = 0
    for n, pair in enumerate(tubes, 1):
        module, tube = map(int, pair.split(":"))
        first = (module * 64 + tube) * 1024
        mine = (ids >= first) & (ids < first + 1024)
        rebuilt = numpy.zeros((1024, 1024), dtype=numpy.int64)
        numpy.add.at(rebuilt, (ids[mine] - first, heights[mine].astype(numpy.int64)), 1)
        raw = raw_matrix("%s_raw%d.dat" % (base, n))
        if raw.shape != (1024, 1024) or not numpy.array_equal(rebuilt, raw):
            bad += 1
            diff = numpy.argwhere(rebuilt != raw) if raw.shape == (1024, 1024) else []
            print("tube %s: raw file %d differs at %d cells, first %s" %
                  (pair, n, len(diff), [tuple(map(int, d)) for d in diff[:5]]))
    firsts = [(int(m) * 64 + int(t)) * 1024 for m, t in (p.split(":") for p in tubes)]
    inside = sum(((ids >= first) & (ids < first + 1024)).sum() for first in firsts)
    if inside != len(ids):
        bad += 1
        print("%d events of tubes without a raw file" % (len(ids) - inside))
    if bad:
        return 1
    print("identical: %d events in %d tubes" % (len(ids), len(tubes)))
    return 0


def bounded(path, image):
    ids, heights = events(path)
    allowed = Counter()
    with open(image) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            tube, position, amplitude, count = map(int, line.split())
            allowed[(tube * 1024 + position, amplitude)] += count
    got = Counter(zip(ids.tolist(), heights.tolist()))
    beyond = [cell for cell, n in got.items() if n > allowed[cell]]
    if beyond:
        print("beyond the image: %s" % beyond[:5])
        return 1
    print("events: %d" % len(ids))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3], sys.argv[4:]))
    if len(sys.argv) == 4 and sys.argv[1] == "bounded":
        sys.exit(bounded(sys.argv[2], sys.argv[3]))
    sys.exit(__doc__)
