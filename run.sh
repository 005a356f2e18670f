#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and starts it with the given paths.
set -euo pipefail
start=$PWD
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build/release
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ -x "$build/app/ui/morvane" ]; then
  # The window takes paths only; relative ones as seen from where run.sh was started.
  paths=()
  for arg in "$@"; do
    case $arg in
      /* | '') paths+=("$arg") ;;
      *) paths+=("$start/$arg") ;;
    esac
  done
  exec "$build/app/ui/morvane" ${paths[@]+"${paths[@]}"}
fi
if [ $# -eq 0 ]; then
  exec "$build/app/cli/morvane-batch" --help
fi
exec "$build/app/cli/morvane-batch" "$@"
