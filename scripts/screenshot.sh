#!/usr/bin/env bash
# Starts the program under a virtual display (Xvfb with the Openbox window manager) with
# a few sample images and writes screenshots of the main window, the output settings
# dialog and a finished job's log into docs/. Builds the optimised program first, as
# run.sh does. Settings and output go to a temporary home folder, never to yours.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != "--on-display" ]; then
  scripts/install-deps.sh
  build=build/release
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target morvane
  exec xvfb-run -a -s "-screen 0 1280x1000x24" "$0" --on-display "$root/$build/app/ui/morvane"
fi

program=$2
work=$(mktemp -d /tmp/morvane-demo.XXXXXX)
app=
wm=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
photos="$HOME/Pictures/Holiday"
/usr/bin/python3 scripts/sample_images.py "$photos"
output="$HOME/My images"
# A first settings file: the defaults, with resizing to 800x600 and conversion to PNG.
cat > "$XDG_CONFIG_HOME/morvane.ini" <<INI
[General]
Output=$output
ResizeItem=6
ConvertItem=1
Resize=1
Convert=1
Rename=0
Update=0
INI

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
sleep 1

# Shoots the window (with its frame) whose title matches $1 into docs/$2.
shoot() {
  local id
  id=$(xdotool search --sync --onlyvisible --name "$1" | head -n 1)
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
  sleep 0.5
  import -silent -frame -window "$id" "$root/docs/$2"
  echo "docs/$2"
}

"$program" "$photos" &
app=$!
main=$(xdotool search --sync --onlyvisible --name '^Morvane$' | head -n 1)
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
# The import runs when the window is first shown; then the list has the focus. Two
# presses of Down move the selection down the list and show a preview.
sleep 3
xdotool key Down
sleep 1
xdotool key Down
sleep 1.5
shoot '^Morvane$' screenshot-main.png

xdotool key F10
xdotool search --sync --onlyvisible --name '^Output settings$' >/dev/null
sleep 0.5
# Two pages on: the JPEG page with its quality.
xdotool key ctrl+Tab
sleep 0.3
xdotool key ctrl+Tab
shoot '^Output settings$' screenshot-settings.png
xdotool key Escape
sleep 0.5

xdotool search --sync --onlyvisible --name '^Morvane$' >/dev/null
xdotool key F9
count=$(find "$photos" -type f | wc -l)
for _ in $(seq 1 120); do
  done_count=$(find "$output" -type f 2>/dev/null | wc -l || true)
  [ "$done_count" -ge "$count" ] && break
  sleep 0.5
done
sleep 1.5
shoot '^Morvane$' screenshot-log.png
