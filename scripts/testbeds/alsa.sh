#!/usr/bin/env bash
# ALSA for the sound tests, where there is no sound card: the system's own
# configuration plus alsa-test.conf, which adds the paced test sink
# (tessavox_paced), the same under the file plugin (tessavox_file, or
# tessavox_file:FILE=PATH to name the file) and `default` through the plug
# layer to tessavox_file. PulseAudio clients are pointed at nothing, as
# Debian's configuration sends `default` to a server whenever one answers.
#
#   alsa.sh env PLUGIN             prints the environment: eval "$(alsa.sh env PLUGIN)";
#                                  PLUGIN is the built libasound_module_pcm_tessavox_paced.so
#   alsa.sh env-without-devices    prints an environment in which ALSA has no PCM at all
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
no_pulse="export PULSE_SERVER=unix:/nonexistent/tessavox/pulse/native"

case ${1:-} in
  env)
    [ $# -eq 2 ] || { echo "usage: $0 env PLUGIN" >&2; exit 2; }
    plugin=$(realpath "$2")
    echo "export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$here/alsa-test.conf"
    echo "export TESSAVOX_ALSA_PACED_PLUGIN=$plugin"
    echo "$no_pulse"
    ;;
  env-without-devices)
    echo "export ALSA_CONFIG_PATH=$here/alsa-empty.conf"
    echo "$no_pulse"
    ;;
  *)
    echo "usage: $0 env PLUGIN | env-without-devices" >&2
    exit 2
    ;;
esac
