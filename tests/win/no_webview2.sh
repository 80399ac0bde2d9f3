#!/bin/sh
# TolvaneVD.exe where WebView2 does not exist (as under Wine): one information box
# with the two-line message, closed with Enter, then exit code 0.
# Usage: no_webview2.sh TolvaneVD.exe   (runs itself under xvfb-run)
set -e
if [ -z "$TOLVANE_IN_XVFB" ]; then
  TOLVANE_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
# The windowed prefix of wine-run.sh, with a wineserver bound to this display.
export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/tolvanevd/wine}-display"
trap 'wineserver -k 2>/dev/null || true' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
wine "$1" &
pid=$!
boxes=""
for _ in $(seq 1 60); do
  # The message box is a small window of its own with the program's caption,
  # beside the (empty) main window of the same caption.
  boxes=$(xdotool search --onlyvisible --name 'Tolvane' 2>/dev/null || true)
  [ "$(echo "$boxes" | grep -c .)" -ge 2 ] && break
  sleep 0.5
done
count=$(echo "$boxes" | grep -c . || true)
if [ "$count" -lt 2 ]; then
  echo "FAIL: expected the main window and the message box, saw $count window(s)"
  kill "$pid" 2>/dev/null || true
  exit 1
fi
sleep 0.5
if ! kill -0 "$pid" 2>/dev/null; then echo "FAIL: ended before the box was closed"; exit 1; fi
for w in $boxes; do xdotool key --window "$w" Return 2>/dev/null || true; done
code=0
wait "$pid" || code=$?
echo "exit code: $code"
[ "$code" -eq 0 ]
