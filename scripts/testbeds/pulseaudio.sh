#!/usr/bin/env bash
# A private PulseAudio for the sound tests, run as root in DIR (its runtime
# directory; everything the server writes stays there). Clients connect
# anonymously over the unix socket DIR/native; the default sink is a null
# sink, S32 stereo at 48 kHz, without rewinds (with them it drains at 0.6 to
# 0.9 times real time); record its monitor with parec.
#
#   pulseaudio.sh start DIR   starts it in the background, prints the client environment
#   pulseaudio.sh stop DIR    stops it by its PID and waits until it is gone
#   pulseaudio.sh env DIR     prints the client environment: eval "$(pulseaudio.sh env DIR)"
#   pulseaudio.sh run DIR     runs it in the foreground, logging to standard error
#                             ("Daemon startup complete." once it serves); for a supervising
#                             process, which stops it with SIGTERM
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|env|run DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")
sink=tessavox_null

client_env() {
  echo "export PULSE_SERVER=unix:$dir/native"
  echo "export XDG_RUNTIME_DIR=$dir"
  echo "export PULSE_RUNTIME_PATH=$dir"
  echo "export TESSAVOX_PULSE_SINK=$sink"
}

prepare() {
  mkdir -p "$dir"
  chmod 700 "$dir"
  cat >"$dir/default.pa" <<CONF
load-module module-null-sink sink_name=$sink sink_properties=device.description="Tessavox\ null\ sink" norewinds=1 format=s32le rate=48000 channels=2
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
set-default-sink $sink
CONF
}

server=(env HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir"
  PULSE_STATE_PATH="$dir/state" XDG_CONFIG_HOME="$dir/config"
  pulseaudio -n -F "$dir/default.pa" --exit-idle-time=-1 --realtime=no --high-priority=no
  --use-pid-file=yes)

case $cmd in
  start)
    prepare
    # Returns once the server serves.
    "${server[@]}" --daemonize=yes --log-target=file:"$dir/pulseaudio.log"
    client_env
    ;;
  stop)
    pid=$(cat "$dir/pid" 2>/dev/null || true)
    [ -n "$pid" ] || exit 0
    kill "$pid" 2>/dev/null || exit 0
    tail --pid="$pid" -s 0.1 -f /dev/null
    ;;
  env)
    client_env
    ;;
  run)
    prepare
    exec "${server[@]}" --daemonize=no --log-target=stderr --log-level=info
    ;;
  *)
    usage
    ;;
esac
