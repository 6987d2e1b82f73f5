#!/usr/bin/env bash
# window_class_test.sh <program> <desktop file>, on a display of its own
# (scripts/with-display): the desktop entry's StartupWMClass is the class the
# program's window really carries, so a desktop shell puts the running window
# under the menu entry's name and icon instead of an unknown one.
set -euo pipefail

program=$1
desktop=$2
home=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -m 700 "$home/run"

XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" WRENFIELD_HOST=127.0.0.1:9 QT_QPA_PLATFORM=xcb \
  "$program" >/dev/null 2>&1 </dev/null &
pid=$!
win=
for _ in $(seq 300); do
  win=$(xdotool search --onlyvisible --pid "$pid" --name '^Wrenfield Share$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "FAIL: the window did not appear" >&2; exit 1; }

# WM_CLASS(STRING) = "instance", "class"
class=$(xprop -id "$win" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\(.*\)"$/\1/p')
wanted=$(sed -n 's/^StartupWMClass=//p' "$desktop")
echo "window class: '$class', StartupWMClass: '$wanted'"
[ -n "$class" ] && [ "$class" = "$wanted" ] || { echo "FAIL: they differ" >&2; exit 1; }
echo ok
