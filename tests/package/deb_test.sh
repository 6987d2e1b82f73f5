#!/usr/bin/env bash
# deb_test.sh <build dir> <scratch dir>: makes the Debian package of the
# build with cpack and checks what a user gets from installing it.
set -euo pipefail

build=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >cpack.log 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack could not make the package"; }
shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control fields: the name, and Depends with FFmpeg (run, never linked) and
# the Qt 6 and PipeWire libraries the program links (found by dpkg-shlibdeps).
[ "$(dpkg-deb -f "$deb" Package)" = wrenfield-share ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in ffmpeg qt6-wayland libqt6widgets6 libqt6gui6 libqt6core6 libqt6dbus6 libpipewire-0.3-0 libc6; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = xdg-desktop-portal ] || fail "Recommends lacks xdg-desktop-portal"

# Contents: the program, the desktop entry and every icon size, nothing
# outside /usr.
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $NF}')
want=(./usr/bin/wrenfield-share ./usr/share/applications/example.wrenfield.share.desktop)
for n in 16 22 24 32 48 64 128 256; do
  want+=("./usr/share/icons/hicolor/${n}x${n}/apps/example.wrenfield.share.png")
done
for f in "${want[@]}"; do
  grep -q " $f\$" <<<"$contents" || fail "missing $f"
done
grep -q '^-rwxr-xr-x ./usr/bin/wrenfield-share$' <<<"$contents" || fail "the program is not executable"
stray=$(awk '{print $2}' <<<"$contents" | grep -Ev '^\./(usr(/.*)?)?$' || true)
[ -z "$stray" ] || fail "files outside /usr: $stray"

# What the menu shows: a valid entry that starts the installed program with
# an icon that exists in the package, in each size it claims.
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
desktop="$root/usr/share/applications/example.wrenfield.share.desktop"
desktop-file-validate --no-hints "$desktop" || fail "desktop-file-validate"
field() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(field Name)" = "Wrenfield Share" ] || fail "Name"
[ "$(field Comment)" = "ワンボタンでライブ配信" ] || fail "Comment"
[ "$(field Exec)" = wrenfield-share ] || fail "Exec"
[ "$(field Terminal)" = false ] || fail "Terminal"
[ "$(field Categories)" = "AudioVideo;Video;Network;" ] || fail "Categories"
[ "$(field StartupWMClass)" = "Wrenfield Share" ] || fail "StartupWMClass"
icon=$(field Icon)
for n in 16 22 24 32 48 64 128 256; do
  png="$root/usr/share/icons/hicolor/${n}x${n}/apps/$icon.png"
  file -b "$png" | grep -q "^PNG image data, $n x $n," || fail "icon $n: $(file -b "$png")"
done
file -b "$root/usr/bin/wrenfield-share" | grep -q '^ELF 64-bit LSB' || fail "the program is no ELF executable"

# PipeWire is loaded only by a Wayland session's capture: the program does
# not link it, and its run path leads to the module of ours that does.
dynamic=$(readelf -d "$root/usr/bin/wrenfield-share")
! grep -q 'NEEDED.*pipewire' <<<"$dynamic" || fail "the program links PipeWire"
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ -n "$runpath" ] || fail "the program has no run path"
found=""
IFS=: read -ra dirs <<<"$runpath"
for d in "${dirs[@]}"; do
  d=${d//\$ORIGIN/$root/usr/bin}
  [[ $d == "$root"/* ]] || fail "run path outside the package: $d"
  [ -f "$d/libwrenfield-pipewire.so" ] && found=$d/libwrenfield-pipewire.so
done
[ -n "$found" ] || fail "the run path ($runpath) does not lead to libwrenfield-pipewire.so"
readelf -d "$found" | grep -q 'NEEDED.*libpipewire-0.3' || fail "the module does not link PipeWire"
echo "ok"
