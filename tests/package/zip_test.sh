#!/usr/bin/env bash
# zip_test.sh <build dir> <scratch dir> <1 when the program is built>
#             <1 when the build carries FFmpeg>: makes the Windows zip of the
# build with cpack and checks that it holds the program, the readme and FFmpeg
# with its licences and source notice side by side in one folder, and nothing else.
set -euo pipefail

build=$1
scratch=$2
with_program=$3
with_ffmpeg=${4:-0}
rm -rf "$scratch"
mkdir -p "$scratch"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$scratch" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/out" >cpack.log 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack could not make the zip"; }
shopt -s nullglob
zips=("$scratch"/out/*.zip)
[ ${#zips[@]} -eq 1 ] || fail "expected one .zip, found ${#zips[@]}"
echo "zip: $(basename "${zips[0]}")"

mkdir "$scratch/x"
(cd "$scratch/x" && python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "${zips[0]}")
dirs=("$scratch"/x/*)
[ ${#dirs[@]} -eq 1 ] && [ -d "${dirs[0]}" ] || fail "expected one top folder"
top=${dirs[0]}
want=(readme.txt)
[ "$with_program" = 1 ] && want+=(wrenfield-share.exe)
[ "$with_ffmpeg" = 1 ] && want+=(ffmpeg.exe licenses/ffmpeg/FFmpeg-COPYING.GPLv2.txt
  licenses/ffmpeg/FFmpeg-LICENSE.md.txt licenses/ffmpeg/SOURCE.txt licenses/ffmpeg/nv-codec-headers-LICENSE.txt
  licenses/ffmpeg/x264-COPYING.txt)
have=$(cd "$top" && find . -type f | sed 's|^\./||' | sort)
[ "$have" = "$(printf '%s\n' "${want[@]}" | sort)" ] || fail "contents: $have"

grep -q 'ffmpeg.exe' "$top/readme.txt" || fail "the readme does not say where ffmpeg.exe goes"
iconv -f UTF-8 -t UTF-8 "$top/readme.txt" >/dev/null || fail "the readme is not UTF-8"
if [ "$with_program" = 1 ]; then
  file -b "$top/wrenfield-share.exe" | grep -q '^PE32+ executable (GUI) x86-64' ||
    fail "not a Windows GUI program: $(file -b "$top/wrenfield-share.exe")"
fi
if [ "$with_ffmpeg" = 1 ]; then
  file -b "$top/ffmpeg.exe" | grep -q '^PE32+ executable (console) x86-64' ||
    fail "ffmpeg.exe is not a 64-bit Windows program: $(file -b "$top/ffmpeg.exe")"
  grep -q 'sha256' "$top/licenses/ffmpeg/SOURCE.txt" || fail "the source notice names no pinned archive"
fi
echo ok
