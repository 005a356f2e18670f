#!/usr/bin/python3
"""Times our JPEG 2000 glue (j2k_bench) beside OpenJPEG's own programs, opj_compress and
opj_decompress (libopenjp2-tools), on the same 6000 x 4000 pixels, interleaved round by
round: a lossless encode (5/3 wavelet, 6 resolutions, one layer, LRCP, colour transform)
and the decode of that file, every side with one thread per core. Also the icon save
of a 4000 x 3000 photo to the default 64 x 64 icon (ours only).

    bench/j2k_peers.py [build dir, default build/release] [rounds, default 3]

Figures are CPU time of the whole process (user + system, all threads) and wall time.
The peers also read or write a PPM file (72 MB) that our cases keep in memory; their
start-up is measured on a 64 x 64 image and taken off. The ratio is ours over theirs
(net), the median of the per-round ratios.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def ours(binary, bench_dir):
    """(CPU ms, wall ms) of each case of one run of the benchmark program."""
    out = subprocess.run(
        [binary, "--benchmark_format=json"], check=True, capture_output=True, text=True,
        env=dict(os.environ, MORVANE_BENCH_DIR=bench_dir)).stdout
    result = {}
    for run in json.loads(out)["benchmarks"]:
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[run["time_unit"]]
        result[run["run_name"].split("/")[0]] = (run["cpu_time"] * scale, run["real_time"] * scale)
    return result


def child(command):
    """(CPU ms, wall ms) of one run of a command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = (time.perf_counter() - t0) * 1000.0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000.0
    return cpu, wall


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    binary = os.path.join(build, "bench", "j2k_bench")
    threads = str(os.cpu_count())
    with tempfile.TemporaryDirectory() as work:
        # 64 x 64: the smallest size the default six resolutions accept.
        with open(f"{work}/tiny.ppm", "wb") as f:
            f.write(b"P6\n64 64\n255\n" + bytes(i & 0xFF for i in range(64 * 64 * 3)))
        subprocess.run(["opj_compress", "-i", f"{work}/tiny.ppm", "-o", f"{work}/tiny.jp2"],
                       check=True, stdout=subprocess.DEVNULL)
        peers = {
            "BM_J2kEncodeLossless6000x4000": lambda src: [
                "opj_compress", "-threads", threads, "-i", f"{work}/{src}.ppm",
                "-o", f"{work}/out.jp2"],
            "BM_J2kDecode6000x4000": lambda src: [
                "opj_decompress", "-threads", threads, "-i", f"{work}/{src}.jp2",
                "-o", f"{work}/out.ppm"],
        }
        rows = {name: [] for name in peers}
        icon = []
        for _ in range(rounds):
            mine = ours(binary, work)
            icon.append(mine["BM_IcoSave4000x3000To64"][1])
            for name, peer in peers.items():
                gross = child(peer("photo6000"))
                startup = child(peer("tiny"))
                rows[name].append((mine[name], gross, startup))
    print(f"threads: {threads}")
    print(f"{'case':32} {'ours cpu':>9} {'ours wall':>9} {'peer cpu':>9} {'peer wall':>9} "
          f"{'ratio cpu':>9} {'ratio wall':>10}")
    for name, results in rows.items():
        ours_cpu = [r[0][0] for r in results]
        ours_wall = [r[0][1] for r in results]
        peer_cpu = [r[1][0] - r[2][0] for r in results]
        peer_wall = [r[1][1] - r[2][1] for r in results]
        print(f"{name:32} {statistics.median(ours_cpu):9.0f} {statistics.median(ours_wall):9.0f} "
              f"{statistics.median(peer_cpu):9.0f} {statistics.median(peer_wall):9.0f} "
              f"{statistics.median(o / p for o, p in zip(ours_cpu, peer_cpu)):9.2f} "
              f"{statistics.median(o / p for o, p in zip(ours_wall, peer_wall)):10.2f}")
    print(f"icon save 4000x3000 -> 64x64 8-bit: {statistics.median(icon):.1f} ms (wall)")


if __name__ == "__main__":
    main()
