#!/usr/bin/python3
"""Times our PNG save (png_bench) beside Pillow's save(compress_level=...) on the same
2000 x 1500 photograph-like pixels, at levels 6 and 9, interleaved round by round.

    bench/png_peers.py [build dir, default build/release] [rounds, default 5]

Our cases use the job's filters None and Paeth (one filter for every row); Pillow chooses
its filters itself. CPU times in ms, the median over the rounds of the best of a few runs
per side, the median of the per-round ratios (ours over Pillow's), and the file sizes.
"""
import io
import os
import statistics
import sys
import tempfile
import time

from PIL import Image

from jpeg_peers import ours_ms


def pillow_save(image, level):
    """Best CPU time in ms of a few saves, and the size of the file."""
    best = float("inf")
    size = 0
    for _ in range(2):
        buffer = io.BytesIO()
        t0 = time.process_time()
        image.save(buffer, "PNG", compress_level=level)
        best = min(best, (time.process_time() - t0) * 1000.0)
        size = buffer.tell()
    return best, size


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    binary = os.path.join(build, "bench", "png_bench")
    ours_cases = {(level, flt): f"BM_PngEncode2000x1500/level:{level}/filter:{flt}"
                  for level in (6, 9) for flt in (0, 2)}
    with tempfile.TemporaryDirectory() as work:
        ours = {key: [] for key in ours_cases}
        theirs = {6: [], 9: []}
        sizes = {}
        runs = {}
        image = None
        for _ in range(rounds):
            times = ours_ms(binary, "BM_PngEncode2000x1500", work, repetitions=2, counters=runs)
            for key, name in ours_cases.items():
                ours[key].append(times[name])
            if image is None:
                image = Image.open(os.path.join(work, "photo2000.ppm"))
                image.load()
            for level in theirs:
                ms, sizes[level] = pillow_save(image, level)
                theirs[level].append(ms)
    print(f"{'case':34} {'ours ms':>9} {'Pillow ms':>9} {'ratio':>6} {'our bytes':>10} {'Pillow bytes':>12}")
    for (level, flt), times in ours.items():
        ratio = statistics.median(o / t for o, t in zip(times, theirs[level]))
        label = f"encode 2000x1500 level {level} {'Paeth' if flt else 'None'}"
        print(f"{label:34} {statistics.median(times):9.1f} {statistics.median(theirs[level]):9.1f} "
              f"{ratio:6.2f} {int(runs[ours_cases[(level, flt)]]['bytes']):10d} {sizes[level]:12d}")


if __name__ == "__main__":
    main()
