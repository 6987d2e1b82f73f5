#!/usr/bin/env bash
# installer_upgrade_test.sh <build dir> <scratch dir>: makes the per-user
# installer with cpack and, under Wine in a prefix of its own, installs it
# silently into a folder the user chose (/D=), turns start at login on as the
# program does, then upgrades silently as an update would (no /D=). The
# upgrade must land on the installed copy: one copy of the program in the
# whole prefix, one Apps entry naming that folder, and a Run value that
# starts the newly installed program.
set -euo pipefail

build=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$scratch" && cpack -G NSIS --config "$build/CPackConfig.cmake" -B "$scratch/out" >cpack.log 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack could not make the installer"; }
shopt -s nullglob
setups=("$scratch"/out/*-setup.exe)
[ ${#setups[@]} -eq 1 ] || fail "expected one installer, found ${#setups[@]}"
setup=${setups[0]}

export PATH="$PATH:/usr/lib/wine" WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine64 wineboot -i >/dev/null 2>&1
drive_c=$WINEPREFIX/drive_c

uninstall_root='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# reg_value <key> <name>: the value's data, or nothing.
reg_value() {
  wine64 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 \{1,\}REG_[A-Z_]* \{1,\}//p"
}
copies() { find "$drive_c" -iname wrenfield-share.exe | sort; }

chosen='C:\Tools\Wrenfield Share 2'
chosen_unix="$drive_c/Tools/Wrenfield Share 2"
# /D= comes last and is never quoted, spaces and all: given as separate
# words, Wine joins them into the command line as they are.
read -ra folder_words <<<"/D=$chosen"
wine64 "$setup" /S "${folder_words[@]}" || fail "the silent install into $chosen failed"
[ -f "$chosen_unix/wrenfield-share.exe" ] || fail "not installed into $chosen: $(copies)"
installed=$scratch/installed.exe
cp "$chosen_unix/wrenfield-share.exe" "$installed"
# What the old version left: a program the upgrade must replace.
printf 'the old version\n' >>"$chosen_unix/wrenfield-share.exe"
wine64 reg add "$run_key" /v "Wrenfield Share" /t REG_SZ /d "\"$chosen\\wrenfield-share.exe\" --resume" /f \
  >/dev/null 2>&1 || fail "could not set the Run value"

rc=0
wine64 "$setup" /S || rc=$?
[ $rc = 0 ] || fail "the silent upgrade failed: exit $rc"

found=$(copies)
[ "$found" = "$chosen_unix/wrenfield-share.exe" ] || fail "copies of the program after the upgrade: ${found:-none}"
cmp -s "$chosen_unix/wrenfield-share.exe" "$installed" || fail "the installed copy was not upgraded"

entries=$(wine64 reg query "$uninstall_root" /s 2>/dev/null | tr -d '\r' |
  grep -cE '^ *DisplayName +REG_SZ +Wrenfield Share$' || true)
[ "$entries" = 1 ] || fail "Apps entries: $entries"
location=$(reg_value "$uninstall_root\\WrenfieldShare" InstallLocation)
[ "$location" = "$chosen" ] || fail "InstallLocation: $location"

run=$(reg_value "$run_key" "Wrenfield Share")
target=$(sed -n 's/^"\([^"]*\)".*/\1/p' <<<"$run")
[ -n "$target" ] || fail "Run value: $run"
target_unix="$drive_c/$(sed 's/^[Cc]:\\//; s/\\/\//g' <<<"$target")"
cmp -s "$target_unix" "$installed" || fail "the Run value does not start the new program: $run"
echo ok
