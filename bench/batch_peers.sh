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
# the memory runs, PEERS=0 to run only the memory runs, EXTRA=0 to skip the rename-only
# and full-size watermark comparisons.
#
# Ours runs twice in the peers' rounds: with --jobs 1 (one file after another) and with
# --jobs 2 (both cores); the memory runs use --jobs 2. The extra comparisons, rounds
# interleaved: rename-only copies of 480 files against cp, and the full-size watermark
# job (a 400 x 200 PNG mark with transparency, bottom right, saved as JPEG q80) against
# Pillow's open + alpha_composite + save, each with one worker and one process.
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
  # A second case of ours in the same rounds: the job on two workers.
  sed -i 's|^  ours jpg2jpg OURS jpg$|&\n  [[ -n ${OURS_2:-} ]] \&\& add jpg2jpg "${OURS_NAME:-ours} --jobs 2" own jpg "$OURS_2"|' run_bench.sh
  OURS="$batch --jobs 1 --settings $ini --output {out} {in}" OURS_NAME=morvane-batch \
    OURS_2="$batch --jobs 2 --settings $ini --output {out} {in}" \
    OURS_JPG2TIF="$batch --jobs 1 --settings $ini --set ConvertItem=4 --set TIFFCompression=5 --output {out} {in}" \
    JOBS="${JOBS:-jpg2jpg floor jpg2tif}" ROUNDS=${ROUNDS:-3} ./run_bench.sh $setup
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
two = case('jpg2jpg', 'morvane-batch --jobs 2', 'own')
if two:
    print('morvane-batch --jobs 2: %.2f img/s (x%.2f of one worker)' % (two[0], two[0] / ours[0]))
    for tool in sorted({r['tool'] for r in rows if r['job'] == 'jpg2jpg' and r['threads'] == 'MT'}):
        w, c = case('jpg2jpg', tool, 'MT')
        print('  vs %-34s %6.2f img/s on every core   ours (2 workers) faster x%.2f' % (tool, w, two[0] / w))
for tool in sorted({r['tool'] for r in rows if r['job'] == 'jpg2jpg' and r['threads'] == '1T'}):
    w, c = case('jpg2jpg', tool, '1T')
    print('  vs %-34s %6.2f img/s %6.1f ms CPU/img   ours faster x%.2f (wall) x%.2f (CPU)'
          % (tool, w, 1000 * c, ours[0] / w, c / ours[1]))
tif = case('jpg2tif', 'morvane-batch', 'own')
if tif:
    print('\nJPEG to LZW TIFF (same resize): morvane-batch %.2f img/s, %.1f ms CPU/img' % (tif[0], 1000 * tif[1]))
    for tool in sorted({r['tool'] for r in rows if r['job'] == 'jpg2tif' and r['threads'] == '1T'}):
        w, c = case('jpg2tif', tool, '1T')
        print('  vs %-34s %6.2f img/s %6.1f ms CPU/img   ours faster x%.2f (wall) x%.2f (CPU)'
              % (tool, w, 1000 * c, tif[0] / w, c / tif[1]))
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
    /usr/bin/time -f "%e %M" -o "$scratch/rss.txt" "$batch" --jobs 2 --settings "$ini" \
      --output "$out" "$input" >/dev/null
    read -r wall rss < <(tail -1 "$scratch/rss.txt")
    awk -v n="$n" -v w="$wall" -v r="$rss" \
      'BEGIN { printf "memory, 2 workers: %4d files  %6.2f img/s  peak RSS %.1f MiB\n", n, n / w, r / 1024 }'
  done
  rm -rf "$many" "$out"
fi

if [ "${EXTRA:-1}" = 1 ]; then
  [ -d corpus/jpg ] || { echo "no corpus yet: run once without PEERS=0" >&2; exit 1; }
  many=$scratch/many; out=$scratch/out-extra
  rm -rf "$many"; mkdir -p "$many"
  for k in $(seq 0 9); do
    for f in corpus/jpg/*.jpg; do cp "$f" "$many/$k-$(basename "$f")"; done
  done
  # A 400 x 200 mark: a half-transparent band and opaque text-like stripes.
  /usr/bin/python3 - "$scratch/mark.png" <<'PY'
import sys
from PIL import Image, ImageDraw
m = Image.new('RGBA', (400, 200), (0, 0, 0, 0))
d = ImageDraw.Draw(m)
d.rectangle((0, 60, 399, 140), fill=(255, 255, 255, 128))
for x in range(20, 380, 40):
    d.rectangle((x, 80, x + 20, 120), fill=(200, 30, 30, 255))
m.save(sys.argv[1])
PY
  cat > "$scratch/pil_mark.py" <<'PY'
import sys
from PIL import Image
mark = Image.open(sys.argv[2]).convert('RGBA')
for f in sys.argv[3:]:
    im = Image.open(f).convert('RGBA')
    im.alpha_composite(mark, (im.width - mark.width, im.height - mark.height))
    im.convert('RGB').save(sys.argv[1] + '/' + f.rsplit('/', 1)[-1], quality=80)
PY
  mark="--set Resize=0 --set Convert=0 --set Watermark=1 --set WatermarkPath=$scratch/mark.png"
  mark="$mark --set LayerPosition=8 --set Opacity=255 --set JPEGQuality=80"
  rename="--set Resize=0 --set Convert=0 --set Watermark=0 --set Rename=1 --set RenameText=img"
  timed() {  # label, then the command; prints wall and CPU seconds
    rm -rf "$out"; mkdir -p "$out"; sync
    /usr/bin/time -f "%e %U %S" -o "$scratch/t.txt" "${@:2}" >/dev/null
    read -r w u s < <(tail -1 "$scratch/t.txt")
    echo "$1	$w	$(echo "$u + $s" | bc)" >> "$tsv"
  }
  : > "$scratch/extra.tsv"
  # Round 0 is an untimed warm-up: the first command after the copies above would
  # otherwise pay for writing the fresh folder back to disk.
  for round in $(seq 0 "${ROUNDS:-3}"); do
    if [ "$round" = 0 ]; then tsv=/dev/null; else tsv=$scratch/extra.tsv; fi
    # Both copies start from the same page-cache state: each follows the deletion of a
    # full 1.7 GB copy, whose freed pages the next copy takes. (Otherwise the first one
    # pays for evicting other cached files, whatever program it is.)
    rm -rf "$out"; mkdir -p "$out"; cp -r "$many"/. "$out"/
    timed "rename 480, morvane-batch --jobs 1" "$batch" --jobs 1 --settings "$ini" $rename --output "$out" "$many"
    timed "rename 480, cp" cp "$many"/. "$out"/ -r
    timed "watermark 48 full size, morvane-batch --jobs 1" "$batch" --jobs 1 --settings "$ini" $mark --output "$out" corpus/jpg
    timed "watermark 48 full size, Pillow" /usr/bin/python3 "$scratch/pil_mark.py" "$out" "$scratch/mark.png" corpus/jpg/*.jpg
  done
  /usr/bin/python3 - "$scratch/extra.tsv" <<'PY'
import statistics as st, sys
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
cases = {}
for label, wall, cpu in rows:
    cases.setdefault(label, []).append((float(wall), float(cpu)))
med = {k: (st.median(w for w, _ in v), st.median(c for _, c in v)) for k, v in cases.items()}
for k, (w, c) in med.items():
    print('%-48s wall %6.2f s  CPU %6.2f s' % (k, w, c))
def ratio(a, b):
    if a in med and b in med:
        print('%s / %s: x%.2f (wall)' % (a, b, med[a][0] / med[b][0]))
ratio('rename 480, morvane-batch --jobs 1', 'rename 480, cp')
ratio('watermark 48 full size, morvane-batch --jobs 1', 'watermark 48 full size, Pillow')
PY
  rm -rf "$many" "$out"
fi
