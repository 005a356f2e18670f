#!/usr/bin/python3
"""Times our TIFF saves (tiff_write_bench) beside libtiff's tiffcp writing the same
files, interleaved round by round: a 6000 x 4000 photograph-like RGB image with LZW and
predictor 2 (`-c lzw:2`), Deflate and PackBits, and 50 A4 pages at 600 dpi in G4.

Deflate: ours writes the whole image as one strip without predictor, through libdeflate
(level 6 by default). tiffcp's default strips hold 8 KB of rows, at least one (here one
row of 18000 bytes), each compressed by libdeflate at level 7 (libtiff's default quality
plus one); such short strips give libdeflate little history to search, which makes it
about 1.6 times as fast as on one large strip, for a 2% larger file. tiffcp is timed
with and without predictor (`-c zip:2`, `-c zip`) and with one strip like ours (`-r 4000`:
libtiff then writes the strip row by row and compresses it through zlib instead).

    bench/tiff_write_peers.py [build dir, default build/release] [rounds, default 3]

The inputs come from tiff_bench's BM_TiffInputs (the same photo and page as the load
benchmark), made uncompressed with ppm2tiff. tiffcp reads the uncompressed input and
writes the compressed file; its start-up (the same command on an 8 x 8 file) is taken
off, its reading is not (it costs a few ms). Times and ratios as in tiff_peers.py; file
sizes in bytes.
"""
import os
import statistics
import subprocess
import sys
import tempfile

from jpeg_peers import child_cpu_ms, ours_ms


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def make_inputs(build, work):
    ours_ms(os.path.join(build, "bench", "tiff_bench"), "BM_TiffInputs", work, repetitions=1)
    run("ppm2tiff", "-c", "none", "-r", "4000", f"{work}/photo6000.ppm", f"{work}/photo-none.tif")
    run("ppm2tiff", f"{work}/page.pbm", f"{work}/page.tif")
    with open(f"{work}/tiny.ppm", "wb") as f:
        f.write(b"P6\n8 8\n255\n" + bytes(range(192)))
    run("ppm2tiff", f"{work}/tiny.ppm", f"{work}/tiny.tif")
    with open(f"{work}/tiny.pbm", "wb") as f:
        f.write(b"P4\n8 8\n" + bytes(range(0, 256, 32)))
    run("ppm2tiff", f"{work}/tiny.pbm", f"{work}/tiny-bits.tif")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    binary = os.path.join(build, "bench", "tiff_write_bench")
    # (row, our case, tiffcp options, tiffcp inputs)
    cases = [
        ("LZW + predictor 6000x4000 RGB", "BM_TiffSaveLzw", ["-c", "lzw:2"], ["photo-none.tif"]),
        ("Deflate 6000x4000 RGB (tiffcp zip)", "BM_TiffSaveDeflate", ["-c", "zip"],
         ["photo-none.tif"]),
        ("Deflate 6000x4000 RGB (tiffcp zip:2)", "BM_TiffSaveDeflate", ["-c", "zip:2"],
         ["photo-none.tif"]),
        ("Deflate 6000x4000 RGB (tiffcp zip -r 4000)", "BM_TiffSaveDeflate",
         ["-c", "zip", "-r", "4000"], ["photo-none.tif"]),
        ("PackBits 6000x4000 RGB", "BM_TiffSavePackBits", ["-c", "packbits"],
         ["photo-none.tif"]),
        ("G4 50 A4 pages at 600 dpi", "BM_TiffSaveG4Pages", ["-c", "g4"], ["page.tif"] * 50),
    ]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as work:
        make_inputs(build, work)
        rows = {label: ([], [], []) for label, *_ in cases}
        sizes = {}
        counters = {}
        for _ in range(rounds):
            times = ours_ms(binary, "BM_TiffSave", work, repetitions=2, counters=counters)
            for label, case, options, inputs in cases:
                ours, gross, startup = rows[label]
                ours.append(times[case])
                out = f"{work}/peer.tif"
                gross.append(child_cpu_ms(
                    ["tiffcp", *options, *[f"{work}/{i}" for i in inputs], out], 2))
                tiny = "tiny-bits.tif" if inputs[0] == "page.tif" else "tiny.tif"
                startup.append(child_cpu_ms(
                    ["tiffcp", *options, f"{work}/{tiny}", f"{work}/peer-tiny.tif"], 3))
                sizes[label] = (int(counters[case]["bytes"]), os.path.getsize(out))
    print(f"{'case':44} {'ours ms':>9} {'tiffcp ms':>9} {'start-up':>9} {'net':>9} "
          f"{'ratio':>6} {'our bytes':>11} {'tiffcp bytes':>12}")
    for label, (ours, gross, startup) in rows.items():
        net = [g - s for g, s in zip(gross, startup)]
        ratio = statistics.median(o / n for o, n in zip(ours, net))
        print(f"{label:44} {statistics.median(ours):9.1f} {statistics.median(gross):9.1f} "
              f"{statistics.median(startup):9.1f} {statistics.median(net):9.1f} {ratio:6.2f} "
              f"{sizes[label][0]:11d} {sizes[label][1]:12d}")


if __name__ == "__main__":
    main()
