#!/usr/bin/python3
"""Times our JPEG glue (jpeg_bench) beside djpeg and cjpeg from libjpeg-turbo-progs on the
same inputs, interleaved round by round: decode 4000 x 3000 for a wanted 640 x 480 (1/4)
and at full size, encode 640 x 480 at quality 80.

    bench/jpeg_peers.py [build dir, default build/release] [rounds, default 5]

Every figure is CPU time (user + system; the machine is shared, so wall time says more
about the neighbours than about the code): ours from the benchmark's own timer, a peer's
from the kernel's accounting of the child process. A peer's start-up (the same command on
an 8 x 8 image) is measured too and taken off, so that the ratio compares the work on the
pixels; the gross figure is shown beside it. Each round takes the best of a few runs per
side; the table gives the median over the rounds and the median of the per-round ratios
(ours over theirs, net).
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile


def ours_ms(binary, case_filter, bench_dir, repetitions=3, counters=None):
    """Best CPU time in ms of each benchmark case matching `case_filter`; `counters`, when
    given, receives each case's user counters."""
    out = subprocess.run(
        [binary, f"--benchmark_filter={case_filter}", "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}"],
        check=True, capture_output=True, text=True,
        env=dict(os.environ, MORVANE_BENCH_DIR=bench_dir)).stdout
    best = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[run["time_unit"]]
        name = run["run_name"]
        best[name] = min(best.get(name, float("inf")), run["cpu_time"] * scale)
        if counters is not None:
            counters[name] = run
    return best


def child_cpu_ms(command, runs):
    """Best user + system CPU time in ms of `runs` runs of a command."""
    best = float("inf")
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = min(best, used * 1000.0)
    return best


def report(rows):
    """rows: (case, [ours], [theirs gross], [theirs start-up]), one entry per round."""
    print(f"{'case':40} {'ours ms':>9} {'peer ms':>9} {'start-up':>9} {'peer net':>9} {'ratio':>6}")
    for case, ours, gross, startup in rows:
        net = [g - s for g, s in zip(gross, startup)]
        ratio = statistics.median(o / n for o, n in zip(ours, net))
        print(f"{case:40} {statistics.median(ours):9.2f} {statistics.median(gross):9.2f} "
              f"{statistics.median(startup):9.2f} {statistics.median(net):9.2f} {ratio:6.2f}")


def write_tiny_inputs(work):
    """An 8 x 8 PPM and its JPEG, for the peers' start-up."""
    with open(f"{work}/tiny.ppm", "wb") as f:
        f.write(b"P6\n8 8\n255\n" + bytes(range(192)))
    subprocess.run(["cjpeg", "-outfile", f"{work}/tiny.jpg", f"{work}/tiny.ppm"], check=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    binary = os.path.join(build, "bench", "jpeg_bench")
    # (row, benchmark case, peer command for an input file, the peer's input, its tiny twin)
    cases = [
        ("decode 4000x3000 for 640x480 (1/4)", "BM_JpegDecodeQuarterFor640x480",
         lambda f: ["djpeg", "-scale", "1/4", "-outfile", "/dev/null", f], "photo4000.jpg", "tiny.jpg", 5),
        ("decode 4000x3000 full", "BM_JpegDecodeFull4000x3000",
         lambda f: ["djpeg", "-outfile", "/dev/null", f], "photo4000.jpg", "tiny.jpg", 3),
        ("encode 640x480 q80", "BM_JpegEncode640x480Q80",
         lambda f: ["cjpeg", "-quality", "80", "-outfile", "/dev/null", f], "photo640.ppm", "tiny.ppm", 9),
    ]
    with tempfile.TemporaryDirectory() as work:
        write_tiny_inputs(work)
        results = {name: ([], [], []) for name, *_ in cases}
        for _ in range(rounds):
            for name, bench_case, peer, photo, tiny, runs in cases:
                results[name][0].append(ours_ms(binary, f"^{bench_case}$", work)[bench_case])
                results[name][1].append(child_cpu_ms(peer(f"{work}/{photo}"), runs))
                results[name][2].append(child_cpu_ms(peer(f"{work}/{tiny}"), runs))
        report([(name, *results[name]) for name, *_ in cases])


if __name__ == "__main__":
    main()
