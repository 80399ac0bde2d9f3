#!/bin/sh
# TolvaneVD.exe --uninstall started from its install folder, as the uninstall entry
# does: the closing message box appears (a screenshot of it is kept beside the
# test's build files), and after OK the registry keys, the data folder and, two
# seconds later, the install folder are gone; the exit code is 0.
# Usage: uninstall.sh TolvaneVD.exe SHOTDIR   (runs itself under xvfb-run)
set -e
if [ -z "$TOLVANE_IN_XVFB" ]; then
  TOLVANE_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/tolvanevd/wine}-display"
trap 'wineserver -k 2>/dev/null || true' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
fail() { echo "FAIL: $*"; exit 1; }

[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
local_app=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
local_unix=$(winepath -u "$local_app" 2>/dev/null)
[ -d "$local_unix" ] || fail "no LOCALAPPDATA folder in the prefix ($local_app)"
install="$local_unix/Programs/TolvaneVD"
mkdir -p "$install" "$local_unix/TolvaneVD"
cp "$1" "$install/TolvaneVD.exe"
echo '{}' >"$local_unix/TolvaneVD/config.json"
key='HKCU\Software\Classes\tolvanevd'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TolvaneVD'
wine reg add "$key\\shell\\open\\command" /ve /d x /f >/dev/null 2>&1
wine reg add "$uninstall_key" /v DisplayName /d x /f >/dev/null 2>&1

# By its Windows path: the running path is compared with the install folder
# lexically, and Wine's Z: view of the same file would not match.
wine "$local_app\\Programs\\TolvaneVD\\TolvaneVD.exe" --uninstall &
pid=$!
box=""
for _ in $(seq 1 60); do
  box=$(xdotool search --onlyvisible --name 'Tolvane' 2>/dev/null | head -1 || true)
  [ -n "$box" ] && break
  sleep 0.5
done
[ -n "$box" ] || { kill "$pid" 2>/dev/null; fail "no message box"; }
sleep 0.5
mkdir -p "$2"
import -window root "$2/uninstall-message.png" 2>/dev/null || true
kill -0 "$pid" 2>/dev/null || fail "ended before the box was closed"
xdotool key --window "$box" Return
code=0
wait "$pid" || code=$?
[ "$code" -eq 0 ] || fail "exit code $code"
wine reg query "$key" >/dev/null 2>&1 && fail "the protocol key is still there"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is still there"
[ -e "$local_unix/TolvaneVD" ] && fail "the data folder is still there"
for _ in $(seq 1 50); do
  [ -e "$install" ] || { echo "removed; screenshot: $2/uninstall-message.png"; exit 0; }
  sleep 0.2
done
fail "the install folder is still there"
