#!/bin/sh
# The Wine tests' prefix and its one wineserver, started and ended by the
# test run itself rather than by whichever test's client comes first.
#   wine_server.sh start PREFIX WINESERVER WINE   made ready, server up
#   wine_server.sh stop PREFIX WINESERVER         server and services ended
#
# Debian's wineserver, as its clients start it, keeps no persistence: it
# goes the moment its last client does, and the next test's client starts
# it again, half a second each time, in every gap between Wine processes.
# Started here, it stays for the whole run; it ends with the stop below, or
# within a second of the run itself ending however it ends.
set -eu
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
server=$3

case $action in
  start)
    wine=$4
    "$server" -k 2>/dev/null && "$server" -w   # one left by a run that could not stop it
    mkdir -p "$WINEPREFIX"                      # the server lives in it, from a fresh clone too
    # Its keeper: it ends the server it started, and only that one, when
    # the run goes (this script's parent, the test runner), however it goes.
    setsid sh -c '"$2" -f -p & server=$!
      while kill -0 "$1" && kill -0 $server; do sleep 1; done 2>/dev/null
      kill -INT $server 2>/dev/null' keeper "$PPID" "$server" </dev/null >/dev/null 2>&1 &
    tries=0
    until "$server" -k0 2>/dev/null; do   # up once it holds the prefix's lock
      tries=$((tries + 1))
      [ $tries -lt 200 ] || { echo "the wineserver did not come up" >&2; exit 1; }
      sleep 0.05
    done
    # The services it starts stay with the server: not on the runner's
    # pipe, which it waits to see closed. Laid out without randomisation,
    # as the tests start Wine (wine_launch.h), and so are they.
    if ! setarch -R "$wine" wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1; then
      cat "$WINEPREFIX.log" >&2
      exit 1
    fi
    ;;
  stop)
    # Fails when the server has already gone by itself, which is fine.
    "$server" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX WINESERVER [WINE]" >&2
    exit 2
    ;;
esac
