# The lab's machines and how to reach them: the network namespaces of a small plant
# segment, the protected host's private view of this machine's files with both
# helpers installed and running in it, and the removal of all of it. Sourced by the
# lab and by its tests, with `build` (the build folder) and `state` (the lab's
# own folder in it) set.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=vek-lab
python=/usr/bin/python3
traffic=$here/traffic.py

# The segment 10.77.0.0/24, one address and hardware address per machine.
nodes=(gw plc op laptop intruder collector host)
declare -A address=([gw]=10.77.0.1 [plc]=10.77.0.10 [op]=10.77.0.20 [laptop]=10.77.0.30 [intruder]=10.77.0.66
  [collector]=10.77.0.40 [host]=10.77.0.5)
declare -A hardware=([gw]=02:77:00:00:00:01 [plc]=02:77:00:00:00:0a [op]=02:77:00:00:00:14 [laptop]=02:77:00:00:00:1e
  [intruder]=02:77:00:00:00:42 [collector]=02:77:00:00:00:28 [host]=02:77:00:00:00:05)
declare -A role=([gw]="gateway and name server" [plc]="controller, Modbus/TCP on 502" [op]="operator station polling the controller"
  [laptop]="laptop: name lookups, SSH attempts" [intruder]="intruder scanning ports"
  [collector]="the site's flow collector: nfcapd on UDP 4739" [host]="protected host running both helpers")
# Where the site's collector keeps the flows it receives.
collector_port=4739
# A guest behind the protected host, on a segment of its own that the host routes
# for, as a container or virtual machine host does.
address[guest]=10.78.0.2

# Runs a command in the background, detached from this shell's jobs so that its end
# (the lab kills everything it started) is not reported.
background() { ("$@" &); }
say() { printf '\n== %s\n' "$*"; }
show() { sed 's/^/   | /'; }
in_ns() { local node=$1; shift; ip netns exec "$prefix-$node" "$@"; }
# A command on the protected host: its network and its private view of the files;
# never anywhere else, so that nothing the lab installs can land on this machine.
on_host() {
  local anchor
  anchor=$(cat "$state/anchor.pid")
  [ "$(readlink "/proc/$anchor/root")" = "$state/changes/root" ] || { echo "the host's private view has gone" >&2; return 1; }
  nsenter -t "$anchor" -m -n -r -w "$@"
}
# Can `from` open a TCP connection to `to`'s probe port? Prints "open" or "cut".
probe() {
  if in_ns "$1" "$python" "$traffic" probe "${address[$2]}" "${3:-7}"; then echo open; else echo cut; fi
}
probe_line() { printf '%-9s -> %-9s %s\n' "$1" "$2" "$(probe "$1" "$2" "${3:-7}")"; }

down() {
  local node pids
  for node in "${nodes[@]}" guest sw; do
    pids=$(ip netns pids "$prefix-$node" 2>/dev/null || true)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
  done
  [ -f "$state/anchor.pid" ] && kill -9 "$(cat "$state/anchor.pid")" 2>/dev/null || true
  for node in "${nodes[@]}" guest sw; do
    for _ in 1 2 3 4 5; do
      ip netns pids "$prefix-$node" 2>/dev/null | grep -q . || break
      sleep 0.2
    done
    ip netns del "$prefix-$node" 2>/dev/null || true
  done
  if mountpoint -q "$state/changes" 2>/dev/null; then umount -l "$state/changes"; fi
  rm -rf "$state"
}

up() {
  mkdir -p "$state"
  ip netns add "$prefix-sw"
  in_ns sw ip link add br0 type bridge stp_state 0 ageing_time 0
  # A hub rather than a learning switch: the host's port sees every frame, as a
  # mirror port of a plant switch would, so the capture helper is a full ear.
  in_ns sw ip link set br0 up
  local node
  for node in "${nodes[@]}"; do
    ip netns add "$prefix-$node"
    ip link add eth0 netns "$prefix-$node" address "${hardware[$node]}" type veth peer name "$node" netns "$prefix-sw"
    in_ns sw ip link set "$node" master br0 up
    in_ns "$node" ip link set lo up
    in_ns "$node" ip addr add "${address[$node]}/24" dev eth0
    in_ns "$node" ip link set eth0 up
    [ "$node" = gw ] || in_ns "$node" ip route add default via "${address[gw]}"
    [ "$node" = host ] || in_ns "$node" ip route add 10.78.0.0/24 via "${address[host]}"
  done
  ip netns add "$prefix-guest"
  ip link add eth0 netns "$prefix-guest" type veth peer name guest0 netns "$prefix-host"
  in_ns host ip addr add 10.78.0.1/24 dev guest0
  in_ns host ip link set guest0 up
  in_ns host sysctl -qw net.ipv4.ip_forward=1
  in_ns guest ip link set lo up
  in_ns guest ip addr add "${address[guest]}/24" dev eth0
  in_ns guest ip link set eth0 up
  in_ns guest ip route add default via 10.78.0.1

  # The host's private view: an overlay of this machine's root whose changes live
  # in a file system of the lab's own, held by one process that waits.
  mkdir -p "$state/changes"
  mount -t tmpfs -o mode=0755 tmpfs "$state/changes"
  mkdir -p "$state/changes/upper" "$state/changes/work" "$state/changes/root"
  background ip netns exec "$prefix-host" unshare -m --propagation private /bin/sh -c "
    echo \$\$ >$state/anchor.pid &&
    mount -t overlay overlay -o lowerdir=/,upperdir=$state/changes/upper,workdir=$state/changes/work $state/changes/root &&
    for d in proc dev sys; do mount --rbind /\$d $state/changes/root/\$d; done &&
    mount -t tmpfs -o mode=0755 tmpfs $state/changes/root/run &&
    cd / && exec chroot $state/changes/root /bin/sleep infinity"
  for _ in $(seq 100); do
    [ -s "$state/anchor.pid" ] && [ "$(readlink "/proc/$(cat "$state/anchor.pid")/root")" = "$state/changes/root" ] && break
    sleep 0.05
  done

  # Installed as an operator would, with the clients and helpers registered.
  on_host "$here/../packaging/install.sh" "$build"
  on_host vek-codesign add /usr/libexec/vek/com.vek.ear.helper --identifier com.vek.ear.helper --team VEKTEAM000 >/dev/null
  on_host vek-codesign add /usr/libexec/vek/com.vek.contain.helper --identifier com.vek.contain.helper --team VEKTEAM000 >/dev/null
  for client in vek-ear-monitor vek-contain; do
    on_host vek-codesign add "/usr/bin/$client" --identifier com.vek.app --team VEKTEAM000 >/dev/null
  done
  # The capture helper listens on the host's plant port, in promiscuous mode.
  on_host sh -c 'cd "/Library/Application Support/VEK" && echo eth0 >ear-interface && echo 1 >ear-promisc'
  on_host systemctl --root=/ enable com.vek.ear.helper.socket >/dev/null 2>&1
  start_helper com.vek.ear.helper
  start_helper com.vek.contain.helper

  # The site's flow collector, listening before anything exports to it.
  mkdir -p "$state/flows"
  background in_ns collector nfcapd -b "${address[collector]}" -p "$collector_port" -w "$state/flows" >/dev/null 2>&1
  for _ in $(seq 100); do
    in_ns collector ss -Hlun "sport = :$collector_port" | grep -q . && break
    sleep 0.05
  done

  # The plant at work.
  background in_ns gw "$python" "$traffic" dns >/dev/null 2>&1
  for node in gw plc op intruder host guest; do
    local ports=7
    [ "$node" = plc ] && ports="7 22 502"
    background in_ns "$node" "$python" "$traffic" serve $ports >/dev/null 2>&1
  done
  background in_ns op "$python" "$traffic" poll "${address[plc]}" >/dev/null 2>&1
  background in_ns laptop "$python" "$traffic" laptop "${address[gw]}" "${address[host]}" "${address[plc]}" >/dev/null 2>&1
  background in_ns intruder "$python" "$traffic" scan "${address[plc]}" "${address[host]}" >/dev/null 2>&1
  sleep 1
}


# Starts the helper `name` on the host with only the capabilities its service unit
# grants (and the packet filter's for containment), once its socket is there.
start_helper() {
  local name=$1 capabilities=+net_raw,+sys_ptrace
  [ "$name" = com.vek.contain.helper ] && capabilities=+kill,+sys_ptrace,+dac_read_search,+net_admin
  # One left by a helper that was killed would look like the new one listening.
  on_host rm -f "/run/vek/$name.sock"
  background on_host setpriv --no-new-privs --bounding-set=-all,$capabilities "/usr/libexec/vek/$name" \
    >>"$state/$name.log" 2>&1
  for _ in $(seq 200); do
    on_host test -S "/run/vek/$name.sock" && return 0
    sleep 0.05
  done
  echo "$name did not start: $(tail -n 3 "$state/$name.log")" >&2
  return 1
}

# The pid of the running helper `name` on the host, if any.
helper_pid() {
  local pid
  for pid in $(ip netns pids "$prefix-host"); do
    [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" = "/usr/libexec/vek/$1 " ] && { echo "$pid"; return 0; }
  done
  return 1
}

# A listener of the unprivileged user nobody on the host at `port` (a program of
# the user's own, in /tmp), once it listens; what it says goes to rogue-PORT.out.
rogue_listener() {
  on_host test -x /tmp/rogue-listener || on_host install -m 0755 "$build/contain-helper/vek-test-listener" /tmp/rogue-listener
  background on_host setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/rogue-listener "${address[host]}" "$1" \
    >"$state/rogue-$1.out" 2>&1
  for _ in $(seq 100); do grep -qs listening "$state/rogue-$1.out" && break; sleep 0.05; done
}
