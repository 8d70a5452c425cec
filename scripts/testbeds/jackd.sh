#!/usr/bin/env bash
# A private JACK server for the sound tests: jackd named NAME without real-time
# scheduling, on the dummy driver at 48 kHz with 960-frame (20 ms) periods.
# Its log and PID file go to DIR.
#
#   jackd.sh start DIR NAME   starts it in the background once it serves, prints the client environment
#   jackd.sh stop DIR         stops it by its PID and waits until it is gone
#   jackd.sh env DIR NAME     prints the client environment: eval "$(jackd.sh env DIR NAME)"
#   jackd.sh run DIR NAME     runs it for a supervising process: prints "ready" once it serves,
#                             stops it on SIGTERM; the server also ends when this script does
set -euo pipefail

usage() {
  echo "usage: $0 start|run|env DIR NAME, or $0 stop DIR" >&2
  exit 2
}
[ $# -ge 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")
name=${3:-}

client_env() {
  echo "export JACK_DEFAULT_SERVER=$name"
}

server=(jackd -n "$name" -r -t 2000 -d dummy -r 48000 -p 960)

serving() {
  # jack_wait reports each failed try on standard error.
  jack_wait -s "$name" -w -t 20 >/dev/null 2>&1
}

case $cmd in
  start)
    [ -n "$name" ] || usage
    mkdir -p "$dir"
    setsid "${server[@]}" >"$dir/jackd.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    serving || {
      "$0" stop "$dir"
      cat "$dir/jackd.log" >&2
      exit 1
    }
    client_env
    ;;
  stop)
    pid=$(cat "$dir/pid" 2>/dev/null || true)
    [ -n "$pid" ] || exit 0
    kill "$pid" 2>/dev/null || exit 0
    tail --pid="$pid" -s 0.1 -f /dev/null
    rm -f "$dir/pid"
    ;;
  env)
    [ -n "$name" ] || usage
    client_env
    ;;
  run)
    [ -n "$name" ] || usage
    mkdir -p "$dir"
    setpriv --pdeathsig TERM "${server[@]}" </dev/null &
    pid=$!
    echo "$pid" >"$dir/pid"
    trap 'kill "$pid" 2>/dev/null; wait "$pid"; exit 0' TERM INT HUP
    serving || {
      kill "$pid" 2>/dev/null
      exit 1
    }
    echo ready
    wait "$pid"
    exit 1
    ;;
  *)
    usage
    ;;
esac
