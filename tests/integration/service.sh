#!/usr/bin/env bash
# Starts and stops the stand-in service for the integration suites (a ctest
# fixture). The service runs on a free port, which lands in DIR/port.
#   service.sh start DIR DEVSERVICE FIXTURE [wine]   (wine: trust the CA in $WINEPREFIX too)
#   service.sh stop DIR
# With TOLVANE_UPDATE_KEY_DIR set, the service signs its release records with the
# key pair there: the one whose public half the client under test was built with.
set -euo pipefail
cmd=$1 dir=$2
here=$(cd "$(dirname "$0")/../.." && pwd)

stop() {
  if [ -s "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$(cat "$dir/pid")" 2>/dev/null || break; sleep 0.1; done
    rm -f "$dir/pid"
  fi
  rm -f "$dir/port"
}

case $cmd in
start)
  devservice=$3 fixture=$4
  mkdir -p "$dir"
  stop
  "$here/tools/devservice/make-certs.sh" "$dir/certs"
  key_dir=${TOLVANE_UPDATE_KEY_DIR:-$dir/certs}
  "$here/tools/devservice/make-update-key.sh" "$key_dir" >/dev/null
  if [ "${5:-}" = wine ]; then
    wine reg import "Z:$(echo "$dir/certs/ca.reg" | tr / '\\')" >/dev/null 2>&1
  fi
  # Detached from ctest's pipes, so ctest does not wait for it.
  "$devservice" --fixture "$fixture" --cert-dir "$dir/certs" --update-key "$key_dir/update-key.pem" \
    --control --power-delay-ms 300 \
    >"$dir/out.log" 2>"$dir/err.log" </dev/null &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$dir/out.log")
    if [ -n "$port" ]; then echo "$port" >"$dir/port"; echo "stand-in service on port $port"; exit 0; fi
    sleep 0.1
  done
  echo "stand-in service did not start:" >&2
  cat "$dir/err.log" >&2
  stop
  exit 1
  ;;
stop) stop ;;
*) echo "usage: $0 start|stop DIR ..." >&2; exit 2 ;;
esac
