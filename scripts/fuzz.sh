#!/usr/bin/env bash
# Fuzzing campaign: builds the libFuzzer targets of fuzz/ (build/fuzz, clang with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs them at low priority, one
# after the other.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]   campaign, SECONDS per target (default 600)
#   scripts/fuzz.sh smoke [SECONDS]          every target over its seeds only, SECONDS in
#                                            all (default 120, at least 10 a target);
#                                            exit 1 on any finding (CI)
#   scripts/fuzz.sh list                     the targets and their seed folders
#
# A campaign seeds each target from ../shared/corpus (and fuzz/seeds/<target>/) and keeps
# the corpus it grows outside the repository, in $MORVANE_FUZZ_WORK (default
# ~/.cache/morvane-fuzz)/<target>/corpus. Each finding (crash, leak, timeout, allocation
# over budget) is minimised into tests/regressions/<target>/, where the regression test
# of ./test.sh picks it up; the script then exits 1.
#
# Budgets per input: -rss_limit_mb (process), -malloc_limit_mb (one allocation),
# -timeout (seconds) and -max_len (bytes); override with FUZZ_RSS_MB, FUZZ_MALLOC_MB,
# FUZZ_TIMEOUT, FUZZ_MAX_LEN.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh

mode=campaign
target=${1:-all}
case "$target" in
  smoke) mode=smoke; target=all; total=${2:-120} ;;
  list) mode=list; target=all ;;
  *) seconds=${2:-600} ;;
esac

rss_mb=${FUZZ_RSS_MB:-1024}
malloc_mb=${FUZZ_MALLOC_MB:-256}
timeout_s=${FUZZ_TIMEOUT:-25}
max_len=${FUZZ_MAX_LEN:-65536}

corpus=${MORVANE_CORPUS:-}
if [ -z "$corpus" ]; then
  # Beside the main checkout, or three folders up from a worktree under wt/.
  for c in "$repo/../shared/corpus" "$repo/../../../shared/corpus"; do
    [ -d "$c" ] && corpus=$(cd "$c" && pwd) && break
  done
fi

# Warnings are the tests' build's business (GCC, -Werror in CI); clang's own ones show here
# without stopping a campaign.
werror=${MORVANE_WERROR:-OFF}
cc=clang; cxx=clang++
command -v clang++-14 >/dev/null && cc=clang-14 && cxx=clang++-14
build=build/fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DMORVANE_FUZZ=ON -DMORVANE_SANITIZE=OFF -DMORVANE_WERROR="$werror" \
  -DMORVANE_BUILD_TESTS=OFF -DMORVANE_BUILD_BENCH=OFF -DMORVANE_BUILD_GUI=OFF \
  "${launcher[@]}" >/dev/null

declare -A seeds
names=()
while read -r name folders; do
  [ -n "$name" ] || continue
  names+=("$name")
  seeds[$name]=$folders
done <"$build/fuzz-targets.txt"

if [ "$mode" = list ]; then
  for n in "${names[@]}"; do echo "$n: ${seeds[$n]:-(fuzz/seeds/$n only)}"; done
  exit 0
fi
if [ "$target" != all ] && [ -z "${seeds[$target]+x}" ]; then
  echo "Unknown target '$target'; targets: ${names[*]}" >&2
  exit 2
fi
run=("${names[@]}")
[ "$target" = all ] || run=("$target")
if [ "$mode" = smoke ]; then
  seconds=$(( total / ${#run[@]} ))
  [ "$seconds" -ge 10 ] || seconds=10
fi

nice -n 19 cmake --build "$build" --target $(printf 'fuzz_%s ' "${run[@]}")

# The folders a target starts from.
seed_dirs() {
  local n=$1 f
  for f in ${seeds[$n]}; do
    [ -n "$corpus" ] && [ -d "$corpus/$f" ] && echo "$corpus/$f"
  done
  [ -d "fuzz/seeds/$n" ] && echo "$repo/fuzz/seeds/$n"
  return 0
}

# libFuzzer's figures from a run's log: executions, edges (cov) and features (ft).
figures() {
  local log=$1
  local execs cov ft
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  echo "${execs:-0} ${cov:-0} ${ft:-0}"
}

command -v llvm-symbolizer-14 >/dev/null && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
work=${MORVANE_FUZZ_WORK:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane-fuzz}
failed=0

for n in "${run[@]}"; do
  bin="$repo/$build/fuzz/fuzz_$n"
  mapfile -t dirs < <(seed_dirs "$n")
  flags=(-rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" -timeout="$timeout_s"
         -max_len="$max_len" -print_final_stats=1)

  if [ "$mode" = smoke ]; then
    scratch=$(mktemp -d)
    log="$scratch/log"
    echo "== fuzz_$n: ${seconds}s over ${#dirs[@]} seed folder(s)"
    if ! nice -n 19 "$bin" "${flags[@]}" -max_total_time="$seconds" \
        -artifact_prefix="$scratch/" "$scratch" "${dirs[@]}" >"$log" 2>&1; then
      tail -60 "$log"
      for a in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-* "$scratch"/slow-unit-*; do
        [ -f "$a" ] && echo "finding: $(basename "$a") ($(stat -c %s "$a") bytes): $(base64 -w0 "$a" | head -c 4000)"
      done
      failed=1
    fi
    read -r execs cov ft < <(figures "$log")
    echo "   $execs executions, $cov edges, $ft features"
    rm -rf "$scratch"
    continue
  fi

  mkdir -p "$work/$n/corpus" "$work/$n/findings"
  log="$work/$n/last.log"
  : >"$log"
  echo "== fuzz_$n: ${seconds}s; corpus $work/$n/corpus; seeds: ${dirs[*]:-none}"
  deadline=$(( $(date +%s) + seconds ))
  total_execs=0
  # libFuzzer stops at a finding; the campaign goes on with the time left.
  for attempt in 1 2 3 4 5 6; do
    left=$(( deadline - $(date +%s) ))
    [ "$left" -gt 0 ] || break
    part="$work/$n/part.log"
    if nice -n 19 "$bin" "${flags[@]}" -max_total_time="$left" \
        -artifact_prefix="$work/$n/findings/" "$work/$n/corpus" "${dirs[@]}" >"$part" 2>&1; then
      cat "$part" >>"$log"
      read -r execs cov ft < <(figures "$part")
      total_execs=$(( total_execs + execs ))
      break
    fi
    cat "$part" >>"$log"
    read -r execs cov ft < <(figures "$part")
    total_execs=$(( total_execs + execs ))
    grep -m1 -E 'ERROR: |FINDING: |runtime error' "$part" || true
  done
  read -r execs cov ft < <(figures "$log")

  # Each finding not yet kept, minimised into tests/regressions/<target>/.
  found=0
  slow=0
  for a in "$work/$n/findings"/*; do
    [ -f "$a" ] || continue
    base=$(basename "$a")
    case "$base" in *.kept) continue ;; esac
    # A slow unit (over 10 s) stops nothing: libFuzzer goes on, and on a busy machine
    # under the sanitizers it is often the machine. Kept aside to time again, not a finding.
    case "$base" in slow-unit-*)
      mkdir -p "$work/$n/slow"; mv "$a" "$work/$n/slow/"; slow=$((slow + 1)); continue ;;
    esac
    kind=${base%%-*}
    # The extension names the format for the regression test.
    case "$n" in
      jpeg) ext=.jpg ;; tiff) ext=.tif ;; project) ext=.mvf ;; *) ext=.$n ;;
    esac
    out="tests/regressions/$n/$kind-$(sha1sum "$a" | cut -c1-12)$ext"
    mkdir -p "tests/regressions/$n"
    if ! nice -n 19 "$bin" "${flags[@]}" -minimize_crash=1 -runs=20000 \
        -exact_artifact_path="$out" "$a" >"$work/$n/minimise.log" 2>&1 || [ ! -f "$out" ]; then
      cp "$a" "$out"
    fi
    mv "$a" "$a.kept"
    echo "   finding: $out ($(stat -c %s "$out") bytes)"
    found=$((found + 1))
  done
  [ "$found" -eq 0 ] || failed=1
  corpus_files=$(find "$work/$n/corpus" -type f | wc -l)
  echo "   $total_execs executions, $cov edges, $ft features, $corpus_files corpus files, $found finding(s)"
  [ "$slow" -eq 0 ] || echo "   $slow slow unit(s) kept in $work/$n/slow/ (time them alone)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$seconds" "$total_execs" "$cov" "$ft" \
    "$corpus_files" "$found" >>"$work/$n/stats.tsv"
done
exit "$failed"
