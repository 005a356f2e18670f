#!/usr/bin/env bash
# Runs morvane-batch beside its peers through the shared reference harness for the
# JPEG-to-JPEG job (bench/batch_jpg2jpg.ini: Resize to 640 x 480 with proportions and
# Lanczos3, Convert to JPEG at quality 80), one file after another as the job does, then
# the same job over 48 and 480 files for its peak memory.
#
#   bench/batch_peers.sh [SCRATCH]      # SCRATCH: a folder outside the repository
#                                       # (default /tmp/morvane-bench)
#   bench/batch_peers.sh --setup [SCRATCH]   # first install the peers (root, apt-get)
#
# Environment: HARNESS (the reference harness folder, default ../shared/bench beside the
# repository), JOBS (default "jpg2jpg floor"; "stages" adds Pillow's in-process stage costs,
# which a loaded machine distorts), ROUNDS (default 3), MEMORY=0 to skip
# the memory runs, PEERS=0 to run only the memory runs.
#
# The harness writes under its own folder, so it is copied to SCRATCH first; its corpus
# (built on the first run, a few minutes) stays there for later runs. The machine is
# noisy: compare only figures from the same run.
#
# Profiling the same job (tools from Debian's packages: linux-perf, valgrind):
#   perf record -g -o /tmp/perf.data build/release/app/cli/morvane-batch \
#     --settings bench/batch_jpg2jpg.ini --output /tmp/out SCRATCH/bench/corpus/jpg
#   valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out build/release/app/cli/...
#   (a few files are enough; callgrind_annotate --tree=caller shows who allocates and copies)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
setup=
if [ "${1:-}" = --setup ]; then setup=--setup; shift; fi
scratch=${1:-/tmp/morvane-bench}
harness=${HARNESS:-$repo/../shared/bench}
case "$(realpath -m "$scratch")/" in "$repo"/*) echo "SCRATCH must be outside the repository" >&2; exit 2 ;; esac
[ -x "$harness/run_bench.sh" ] || { echo "no harness in $harness (set HARNESS)" >&2; exit 2; }

build=$repo/build/release
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_TESTS=OFF \
  -DMORVANE_BUILD_GUI=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j 2 --target morvane-batch
batch=$build/app/cli/morvane-batch
ini=$repo/bench/batch_jpg2jpg.ini

# The harness's files, refreshed; its corpus, work and results folders are kept.
mkdir -p "$scratch/bench"
cp -r "$harness"/. "$scratch/bench"/
cd "$scratch/bench"

if [ "${PEERS:-1}" = 1 ]; then
  OURS="$batch --settings $ini --output {out} {in}" OURS_NAME=morvane-batch \
    JOBS="${JOBS:-jpg2jpg floor}" ROUNDS=${ROUNDS:-3} ./run_bench.sh $setup
  # Ours against each single-threaded peer and the floor, from this run's raw rows:
  # speed ratios (above 1: ours is faster) by wall time and by CPU time.
  /usr/bin/python3 - "$(ls -t results/raw-*.tsv | head -1)" <<'PY'
import csv, statistics as st, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter='\t'))
def case(job, tool, thr):
    rs = [r for r in rows if (r['job'], r['tool'], r['threads']) == (job, tool, thr)]
    if not rs: return None
    n = int(rs[0]['n'])
    return (n / st.median(float(r['wall']) for r in rs),
            st.median(float(r['user']) + float(r['sys']) for r in rs) / n)
ours = case('jpg2jpg', 'morvane-batch', 'own')
if not ours: sys.exit()
print('\nmorvane-batch: %.2f img/s, %.1f ms CPU/img' % (ours[0], 1000 * ours[1]))
for tool in sorted({r['tool'] for r in rows if r['job'] == 'jpg2jpg' and r['threads'] == '1T'}):
    w, c = case('jpg2jpg', tool, '1T')
    print('  vs %-34s %6.2f img/s %6.1f ms CPU/img   ours faster x%.2f (wall) x%.2f (CPU)'
          % (tool, w, 1000 * c, ours[0] / w, c / ours[1]))
start, dec, enc = (case('floor', t, '1T') for t in
                   ('process start (djpeg 16x16)', 'djpeg covering-scale decode', 'cjpeg q80 of outputs'))
if start and dec and enc:
    floor = dec[1] + enc[1] - 2 * start[1]
    print('  floor: covering decode + q80 encode %.1f ms CPU/img (%.1f img/s on one core);'
          ' ours / floor = %.2f (the difference is the Lanczos3 resize and the job)'
          % (1000 * floor, 1 / floor, ours[1] / floor))
PY
fi

if [ "${MEMORY:-1}" = 1 ]; then
  # Peak memory must not grow with the number of files: the job over the 48 corpus
  # JPEGs and over ten hard-linked copies of each.
  [ -d corpus/jpg ] || { echo "no corpus yet: run once without PEERS=0" >&2; exit 1; }
  many=$scratch/many; out=$scratch/out-mem
  rm -rf "$many"; mkdir -p "$many"
  for k in $(seq 0 9); do
    for f in corpus/jpg/*.jpg; do ln -f "$f" "$many/$k-$(basename "$f")"; done
  done
  for input in corpus/jpg "$many"; do
    n=$(ls "$input" | wc -l)
    rm -rf "$out"
    /usr/bin/time -f "%e %M" -o "$scratch/rss.txt" "$batch" --settings "$ini" --output "$out" \
      "$input" >/dev/null
    read -r wall rss < <(tail -1 "$scratch/rss.txt")
    awk -v n="$n" -v w="$wall" -v r="$rss" \
      'BEGIN { printf "memory: %4d files  %6.2f img/s  peak RSS %.1f MiB\n", n, n / w, r / 1024 }'
  done
  rm -rf "$many" "$out"
fi
