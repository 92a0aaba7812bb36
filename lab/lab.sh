#!/usr/bin/env bash
# The lab: the whole product on a small virtual plant network, as one scripted
# scenario. Every machine is a network namespace on one segment; the protected host
# runs both helpers as root, installed from the build into a private view of this
# machine's files (an overlay in a mount namespace of its own), so nothing lands on
# the host. Everything the lab makes is removed when it ends, also on Ctrl-C or a
# failure, unless it is asked to stay up.
# Usage: lab/lab.sh BUILD_DIR [--keep | --down]   (as root)
set -euo pipefail
build=$(cd "${1:?usage: lab.sh BUILD_DIR [--keep | --down]}" && pwd)
mode=${2:-run}
here=$(cd "$(dirname "$0")" && pwd)
state=$build/lab-up
prefix=vek-lab
python=/usr/bin/python3
traffic=$here/traffic.py

# The segment 10.77.0.0/24, one address and hardware address per machine.
nodes=(gw plc op laptop intruder host)
declare -A address=([gw]=10.77.0.1 [plc]=10.77.0.10 [op]=10.77.0.20 [laptop]=10.77.0.30 [intruder]=10.77.0.66 [host]=10.77.0.5)
declare -A hardware=([gw]=02:77:00:00:00:01 [plc]=02:77:00:00:00:0a [op]=02:77:00:00:00:14 [laptop]=02:77:00:00:00:1e
  [intruder]=02:77:00:00:00:42 [host]=02:77:00:00:00:05)
declare -A role=([gw]="gateway and name server" [plc]="controller, Modbus/TCP on 502" [op]="operator station polling the controller"
  [laptop]="laptop: name lookups, SSH attempts" [intruder]="intruder scanning ports" [host]="protected host running both helpers")
lineage=8f14e45f-ceea-467f-a9f3-2b7d8e1f0a11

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
  for node in "${nodes[@]}" sw; do
    pids=$(ip netns pids "$prefix-$node" 2>/dev/null || true)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
  done
  [ -f "$state/anchor.pid" ] && kill -9 "$(cat "$state/anchor.pid")" 2>/dev/null || true
  for node in "${nodes[@]}" sw; do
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
  done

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
  on_host sh -c 'echo eth0 >"/Library/Application Support/VEK/ear-interface"'
  on_host systemctl --root=/ enable com.vek.ear.helper.socket >/dev/null 2>&1
  # Each helper with only the capabilities its service unit grants.
  background on_host setpriv --no-new-privs --bounding-set=-all,+net_raw,+sys_ptrace /usr/libexec/vek/com.vek.ear.helper \
    >"$state/ear-helper.log" 2>&1
  background on_host setpriv --no-new-privs --bounding-set=-all,+kill,+sys_ptrace,+dac_read_search,+net_admin \
    /usr/libexec/vek/com.vek.contain.helper >"$state/contain-helper.log" 2>&1
  for _ in $(seq 100); do
    on_host test -S /run/vek/com.vek.ear.helper.sock -a -S /run/vek/com.vek.contain.helper.sock && break
    sleep 0.05
  done

  # The plant at work.
  background in_ns gw "$python" "$traffic" dns >/dev/null 2>&1
  for node in gw plc op intruder host; do
    local ports=7
    [ "$node" = plc ] && ports="7 22 502"
    background in_ns "$node" "$python" "$traffic" serve $ports >/dev/null 2>&1
  done
  background in_ns op "$python" "$traffic" poll "${address[plc]}" >/dev/null 2>&1
  background in_ns laptop "$python" "$traffic" laptop "${address[gw]}" "${address[host]}" "${address[plc]}" >/dev/null 2>&1
  background in_ns intruder "$python" "$traffic" scan "${address[plc]}" "${address[host]}" >/dev/null 2>&1
  sleep 1
}

network() {
  say "the plant segment 10.77.0.0/24"
  local node
  for node in "${nodes[@]}"; do
    printf '%-9s %-12s %s  %s\n' "$node" "${address[$node]}" "${hardware[$node]}" "${role[$node]}"
  done | show
}

step_monitor() {
  say "the companion's monitor starts the capture relay on the host"
  on_host vek-ear-monitor --seconds 6 2>&1 | show
  say "flows and devices the monitor saw"
  on_host vek-ear-monitor --seconds 5 --flows --devices 2>&1 | tail -n 30 | show
}

# A listener run by the unprivileged user nobody on the host at `port`, once it listens.
rogue_listener() {
  background on_host setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/rogue-listener "${address[host]}" "$1" \
    >"$state/rogue-$1.out" 2>&1
  for _ in $(seq 100); do grep -qs listening "$state/rogue-$1.out" && break; sleep 0.05; done
}

step_rogue_listener() {
  say "a user on the host starts a listener on ${address[host]}:8080"
  on_host install -m 0755 "$build/contain-helper/vek-test-listener" /tmp/rogue-listener
  rogue_listener 8080
  local policy='{"allowRootTargets":false,"allowedPorts":[22],"armed":true,"dryRun":%s,"maxPer10Min":3,"maxPerDay":10,"signal":"TERM"}'
  {
    echo "no policy yet, so the helper is disarmed:"
    on_host vek-contain close-listener "${address[host]}" 8080 2>&1 || true
    on_host sh -c "printf '$policy' true >'/Library/Application Support/VEK/contain.policy'"
    echo "the administrator arms a policy in dry run: every check, no signal:"
    on_host vek-contain close-listener "${address[host]}" 8080 2>&1 || true
    echo "a port is acted on once per boot; the user's next listener, on 8081, meets the armed policy:"
    on_host sh -c "printf '$policy' false >'/Library/Application Support/VEK/contain.policy'"
    rogue_listener 8081
    on_host vek-contain close-listener "${address[host]}" 8081 2>&1 || true
    sleep 0.3
    printf 'the listener on 8080 says: %s; on 8081: %s\n' "$(tail -n1 "$state/rogue-8080.out")" "$(tail -n1 "$state/rogue-8081.out")"
  } | show
  say "the audit log"
  on_host cat /Library/Logs/VEK/contain.log | show
}

step_witness() {
  say "a witness lineage advances, and a fork is refused"
  local one two other
  one=$(printf 'commit 3' | sha256sum | cut -d' ' -f1)
  two=$(printf 'commit 4' | sha256sum | cut -d' ' -f1)
  other=$(printf 'commit 4, rewritten' | sha256sum | cut -d' ' -f1)
  {
    on_host vek-contain witness "$lineage" 1 2>&1 || true
    on_host vek-contain witness "$lineage" 2 2>&1 || true
    on_host vek-contain witness-chain "$lineage" 3 "$one" "$one" 2>&1 || true
    on_host vek-contain witness-chain "$lineage" 4 "$two" "$one" 2>&1 || true
    echo "a second, different commit 4:"
    on_host vek-contain witness-chain "$lineage" 4 "$other" "$one" 2>&1 || true
    echo "going back:"
    on_host vek-contain witness "$lineage" 2 2>&1 || true
  } | show
}

scenario() {
  network
  step_monitor
  step_rogue_listener
  step_witness
  say "done"
}

if [ "$(id -u)" -ne 0 ]; then echo "the lab needs root (network namespaces, mounts, the helpers run as root)" >&2; exit 1; fi
case $mode in
  --down)
    down
    echo "lab removed"
    ;;
  --keep)
    down
    trap 'echo "failed; removing the lab" >&2; down' ERR INT TERM
    up
    scenario
    trap - ERR INT TERM
    say "the lab stays up"
    cat <<EOF | show
enter a machine:   ip netns exec $prefix-plc bash      (gw plc op laptop intruder host)
the host's view:   nsenter -t $(cat "$state/anchor.pid") -m -n -r -w bash
its rules:         ip netns exec $prefix-host nft list ruleset
take it down:      ./run lab --down
EOF
    ;;
  run)
    down
    trap 'down' EXIT
    trap 'exit 130' INT TERM
    up
    scenario
    ;;
  *)
    echo "usage: lab.sh BUILD_DIR [--keep | --down]" >&2
    exit 2
    ;;
esac
