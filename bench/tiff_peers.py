#!/usr/bin/python3
"""Times our TIFF loads (tiff_bench) beside libtiff's `tiffcp -c none` on the same files,
interleaved round by round: a 6000 x 4000 photograph-like RGB image stored with LZW
(predictor 2), Deflate (predictor 2), PackBits, LZW in 256 x 256 tiles and uncompressed,
and 50 A4 pages at 600 dpi in G4.

    bench/tiff_peers.py [build dir, default build/release] [rounds, default 3]

The files are made once per run with libtiff's own tools (ppm2tiff, tiffcp; package
libtiff-tools) from the pixels tiff_bench writes. tiffcp decodes every strip or tile and
writes it out uncompressed; its start-up (the same command on an 8 x 8 file) is taken off.
CPU times as in jpeg_peers.py: ours from the benchmark's timer (LoadFile, file reading
included), tiffcp's from the kernel's accounting of the child process; the median over
the rounds and the median of the per-round ratios (ours over tiffcp's net time).
"""
import os
import subprocess
import sys
import tempfile

from jpeg_peers import child_cpu_ms, ours_ms, report


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def make_inputs(binary, work):
    ours_ms(binary, "BM_TiffInputs", work, repetitions=1)
    run("ppm2tiff", "-c", "none", "-r", "4000", f"{work}/photo6000.ppm", f"{work}/photo-none.tif")
    run("tiffcp", "-c", "lzw:2", f"{work}/photo-none.tif", f"{work}/photo-lzw.tif")
    run("tiffcp", "-c", "zip:2", f"{work}/photo-none.tif", f"{work}/photo-zip.tif")
    run("tiffcp", "-c", "packbits", f"{work}/photo-none.tif", f"{work}/photo-packbits.tif")
    run("tiffcp", "-c", "lzw:2", "-t", "-w", "256", "-l", "256",
        f"{work}/photo-none.tif", f"{work}/photo-tiled-lzw.tif")
    run("ppm2tiff", f"{work}/page.pbm", f"{work}/page.tif")
    run("tiffcp", "-c", "g4", *([f"{work}/page.tif"] * 50), f"{work}/pages-g4.tif")
    with open(f"{work}/tiny.ppm", "wb") as f:
        f.write(b"P6\n8 8\n255\n" + bytes(range(192)))
    run("ppm2tiff", f"{work}/tiny.ppm", f"{work}/tiny.tif")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    binary = os.path.join(build, "bench", "tiff_bench")
    cases = [
        ("LZW 6000x4000 RGB", "BM_TiffLoadLzw", "photo-lzw.tif"),
        ("Deflate 6000x4000 RGB", "BM_TiffLoadDeflate", "photo-zip.tif"),
        ("PackBits 6000x4000 RGB", "BM_TiffLoadPackBits", "photo-packbits.tif"),
        ("tiled LZW 6000x4000 RGB", "BM_TiffLoadTiledLzw", "photo-tiled-lzw.tif"),
        ("uncompressed 6000x4000 RGB", "BM_TiffLoadUncompressed", "photo-none.tif"),
        ("G4 50 A4 pages at 600 dpi", "BM_TiffLoadG4Pages", "pages-g4.tif"),
    ]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as work:
        make_inputs(binary, work)
        ours = {case: [] for _, case, _ in cases}
        gross = {case: [] for _, case, _ in cases}
        startup = {case: [] for _, case, _ in cases}
        for _ in range(rounds):
            times = ours_ms(binary, "BM_TiffLoad", work, repetitions=2)
            for _, case, file in cases:
                ours[case].append(times[case])
                gross[case].append(child_cpu_ms(
                    ["tiffcp", "-c", "none", f"{work}/{file}", f"{work}/out.tif"], 2))
                startup[case].append(child_cpu_ms(
                    ["tiffcp", "-c", "none", f"{work}/tiny.tif", f"{work}/out.tif"], 3))
    report([(label, ours[case], gross[case], startup[case]) for label, case, _ in cases])


if __name__ == "__main__":
    main()
