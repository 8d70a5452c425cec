#!/usr/bin/env bash
# The mDNS test bed: network namespaces joined by veth pairs, with a private
# system bus and avahi-daemon in each peer, so that tests meet a real mDNS
# stack without touching the machine's own network. Run as root.
#
#   BED-self  the side under test: tvx-p1 198.51.100.1/24 and tvx-p2 203.0.113.1/24
#   BED-p1    peer on the first link:  tvx-self 198.51.100.2/24
#   BED-p2    peer on the second link: tvx-self 203.0.113.2/24
#   BED-q1, BED-q2  bare: only a loopback that is down, and no avahi; for
#             tests that build a network of their own (`ip -n`)
#
# BED is "tvxmdns-<pid>", the pid of the process that owns the bed; "up"
# first removes the beds of owners that have gone (a test that crashed).
#
#   mdns-netns.sh up BED             creates the namespaces and links
#   mdns-netns.sh down BED           ends what still runs in them, removes them
#   mdns-netns.sh dbus NS DIR        runs a private system bus in NS (foreground),
#                                    listening on DIR/bus; prints its address once ready
#   mdns-netns.sh avahi NS DIR NAME  runs avahi-daemon in NS (foreground) with host name
#                                    NAME, the bus of DIR, and its own runtime directory
#                                    and static services; "Server startup complete" once ready
#   mdns-netns.sh client NS DIR CMD...  runs CMD (avahi-browse, avahi-publish) in NS
#                                    against the bus of DIR
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2
  exit 2
}
[ $# -ge 1 ] || usage
cmd=$1
shift

check_bed() {
  [[ $1 =~ ^tvxmdns-[0-9]+$ ]] || {
    echo "$0: bed name must be tvxmdns-<pid>: $1" >&2
    exit 2
  }
}

remove_bed() {
  local bed=$1 ns pids
  for ns in "$bed-self" "$bed-p1" "$bed-p2" "$bed-q1" "$bed-q2"; do
    [ -e "/run/netns/$ns" ] || continue
    # A namespace lives on while a process is inside it.
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    if [ -n "$pids" ]; then
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null || true
    fi
    ip netns del "$ns" 2>/dev/null || true
  done
}

sweep() {
  local ns owner
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns =~ ^tvxmdns-([0-9]+)-(self|p1|p2|q1|q2)$ ]] || continue
    owner=${BASH_REMATCH[1]}
    if ! kill -0 "$owner" 2>/dev/null; then remove_bed "tvxmdns-$owner"; fi
  done
}

link_up() {
  local ns=$1
  ip -n "$ns" link set lo up
  # Addresses are usable at once, without waiting for duplicate detection.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
}

case $cmd in
  up)
    [ $# -eq 1 ] || usage
    bed=$1
    check_bed "$bed"
    sweep
    remove_bed "$bed"
    for side in self p1 p2; do
      ip netns add "$bed-$side"
      link_up "$bed-$side"
    done
    for side in q1 q2; do
      ip netns add "$bed-$side"
      ip netns exec "$bed-$side" sysctl -qw net.ipv6.conf.all.accept_dad=0 \
        net.ipv6.conf.default.accept_dad=0
    done
    ip -n "$bed-self" link add tvx-p1 type veth peer name tvx-self netns "$bed-p1"
    ip -n "$bed-self" link add tvx-p2 type veth peer name tvx-self netns "$bed-p2"
    ip -n "$bed-self" addr add 198.51.100.1/24 dev tvx-p1
    ip -n "$bed-self" addr add 203.0.113.1/24 dev tvx-p2
    ip -n "$bed-p1" addr add 198.51.100.2/24 dev tvx-self
    ip -n "$bed-p2" addr add 203.0.113.2/24 dev tvx-self
    for dev in tvx-p1 tvx-p2; do ip -n "$bed-self" link set "$dev" up; done
    for side in p1 p2; do ip -n "$bed-$side" link set tvx-self up; done
    ;;
  down)
    [ $# -eq 1 ] || usage
    check_bed "$1"
    remove_bed "$1"
    ;;
  dbus)
    [ $# -eq 2 ] || usage
    ns=$1
    dir=$(realpath -m "$2")
    mkdir -p "$dir"
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    exec ip netns exec "$ns" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
      --print-address
    ;;
  avahi)
    [ $# -eq 3 ] || usage
    ns=$1
    dir=$(realpath -m "$2")
    name=$3
    mkdir -p "$dir/run" "$dir/services"
    : >"$dir/hosts"
    cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=$name
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=tvx-self
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no

[rlimits]
CONF
    # avahi keeps its pid file and socket under /run/avahi-daemon and reads
    # /etc/avahi: in a private mount namespace both become this bed's own.
    # shellcheck disable=SC2016
    exec ip netns exec "$ns" unshare --mount --propagation private bash -c '
      set -e
      mount -t tmpfs tvxmdns-run /run
      mount --bind "$1/services" /etc/avahi/services
      mount --bind "$1/hosts" /etc/avahi/hosts
      export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$1/bus
      exec avahi-daemon -f "$1/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits \
        --no-proc-title' avahi "$dir"
    ;;
  client)
    [ $# -ge 3 ] || usage
    ns=$1
    dir=$(realpath -m "$2")
    shift 2
    exec ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" "$@"
    ;;
  *)
    usage
    ;;
esac
