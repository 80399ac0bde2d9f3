#!/bin/sh
# Runs a Windows test program under Wine in the suite's own prefix, optionally on
# a virtual display of its own:  wine-run.sh [--display WxH] PROGRAM [ARGS...]
# Wine's Mono and Gecko installers are switched off (they would prompt), and so is
# its browser bridge, so that opening a URL in a test never reaches the host.
#
# Programs with windows get a prefix of their own and a fresh wineserver each
# time: Wine's desktop process is shared per wineserver and stays bound to the
# display of whoever started it, so windows fail when a display-less program
# (or one on a display that is gone) came first. ctest runs them one at a time.
set -e
prefix="${WINEPREFIX:-$HOME/.cache/tolvanevd/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
TOLVANE_REAL_HOSTNAME="$(uname -n)"
export TOLVANE_REAL_HOSTNAME
mkdir -p "$(dirname "$prefix")"
if [ "$1" = "--display" ]; then
  size="$2"
  shift 2
  export WINEPREFIX="$prefix-display"
  code=0
  xvfb-run -a -s "-screen 0 ${size}x24" wine "$@" || code=$?
  wineserver -k 2>/dev/null || true
  exit "$code"
fi
export WINEPREFIX="$prefix"
exec wine "$@"
