#!/usr/bin/python3
"""Times our GIF codec (gif_bench) beside giflib's gif2rgb (giflib-tools), Pillow,
ImageMagick and GraphicsMagick on the same files, interleaved round by round:

- load a 3000 x 2000 single-image GIF (ImageMagick's 256-colour GIF of the photo) as the job
  loads it; peers: `gif2rgb` to /dev/null, Pillow's open + load;
- save the 3000 x 2000 photo as a 256-colour GIF (quantizer + LZW); peers: `convert` and
  `gm convert` with -colors 256. The colour error of each save is its PSNR against the photo.

    bench/gif_peers.py [build dir, default build/release] [rounds, default 5]

CPU times in ms as in jpeg_peers.py (a peer program's start-up, measured on an 8 x 8 image,
is taken off); the ratio is ours over theirs, the median of the per-round ratios.
"""
import io
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageStat

from jpeg_peers import child_cpu_ms, ours_ms, report


def pillow_load_ms(path, runs=3):
    best = float("inf")
    for _ in range(runs):
        t0 = time.process_time()
        with Image.open(path) as image:
            image.load()
        best = min(best, (time.process_time() - t0) * 1000.0)
    return best


def psnr(gif, photo):
    """PSNR in dB of a GIF's pixels against the photo's."""
    difference = ImageChops.difference(Image.open(gif).convert("RGB"), photo)
    error = statistics.mean(rms * rms for rms in ImageStat.Stat(difference).rms)
    return float("inf") if error == 0 else 10 * math.log10(255 * 255 / error)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    binary = os.path.join(build, "bench", "gif_bench")
    with tempfile.TemporaryDirectory() as work:
        ours_ms(binary, "BM_GifSave3000x2000", work, repetitions=1)  # writes the photo
        photo = f"{work}/photo3000.ppm"
        with open(f"{work}/tiny.ppm", "wb") as f:
            f.write(b"P6\n8 8\n255\n" + bytes(range(192)))
        subprocess.run(["convert", photo, "-colors", "256", f"{work}/peer3000.gif"], check=True)
        subprocess.run(["convert", f"{work}/tiny.ppm", f"{work}/tiny.gif"], check=True)
        saves = {
            "ImageMagick": lambda src, dst: ["convert", src, "-colors", "256", dst],
            "GraphicsMagick": lambda src, dst: ["gm", "convert", src, "-colors", "256", dst],
        }
        load = {"gif2rgb": ([], [], []), "Pillow": ([], [], [])}
        save = {name: ([], [], []) for name in saves}
        for _ in range(rounds):
            times = ours_ms(binary, "BM_Gif", work)
            load["gif2rgb"][0].append(times["BM_GifLoad3000x2000"])
            load["gif2rgb"][1].append(child_cpu_ms(
                ["gif2rgb", "-o", "/dev/null", f"{work}/peer3000.gif"], 3))
            load["gif2rgb"][2].append(child_cpu_ms(
                ["gif2rgb", "-o", "/dev/null", f"{work}/tiny.gif"], 3))
            load["Pillow"][0].append(times["BM_GifLoad3000x2000"])
            load["Pillow"][1].append(pillow_load_ms(f"{work}/peer3000.gif"))
            load["Pillow"][2].append(0.0)
            for name, command in saves.items():
                save[name][0].append(times["BM_GifSave3000x2000"])
                save[name][1].append(child_cpu_ms(command(photo, f"{work}/{name}.gif"), 2))
                save[name][2].append(child_cpu_ms(command(f"{work}/tiny.ppm", f"{work}/tiny-{name}.gif"), 2))
        report([(f"load 3000x2000 GIF vs {name}", *load[name]) for name in load] +
               [(f"save 3000x2000 at 256 colours vs {name}", *save[name]) for name in save])
        source = Image.open(photo).convert("RGB")
        print()
        for name, gif in (("ours", "ours3000.gif"), ("ImageMagick", "ImageMagick.gif"),
                          ("GraphicsMagick", "GraphicsMagick.gif")):
            path = f"{work}/{gif}"
            print(f"PSNR {name:15} {psnr(path, source):6.2f} dB  {os.path.getsize(path):9d} bytes")


if __name__ == "__main__":
    main()
