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
# shellcheck source=lab_env.sh
. "$here/lab_env.sh"
lineage=8f14e45f-ceea-467f-a9f3-2b7d8e1f0a11

network() {
  say "the plant segment 10.77.0.0/24"
  local node
  for node in "${nodes[@]}"; do
    printf '%-9s %-12s %s  %s\n' "$node" "${address[$node]}" "${hardware[$node]}" "${role[$node]}"
  done | show
  echo "and behind the host, which routes for it: guest ${address[guest]} on 10.78.0.0/24" | show
}

step_monitor() {
  say "the companion's monitor starts the capture relay on the host"
  on_host vek-ear-monitor --seconds 6 >"$state/monitor.out" 2>&1 &
  sleep 3
  # Seen from outside the product: the kernel's count of promiscuous users of the port.
  local promiscuity
  promiscuity=$(in_ns host ip -d link show eth0 | sed -n 's/.* promiscuity \([0-9]*\) .*/\1/p')
  wait $! || true
  show <"$state/monitor.out"
  echo "the host's eth0, seen by the kernel while the relay ran: promiscuity $promiscuity" | show
  say "flows and devices the monitor saw, the flows also exported to the site's collector"
  on_host vek-ear-monitor --seconds 5 --flows --devices --ipfix "${address[collector]}:$collector_port" \
    --idle-timeout 2 >"$state/monitor-tables.out" 2>&1 || true
  tail -n 30 "$state/monitor-tables.out" | show
}

step_rogue_listener() {
  say "a user on the host starts a listener on ${address[host]}:8080"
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

# The packet filter's tables on the host, as the kernel holds them.
host_tables() {
  local tables
  tables=$(in_ns host nft list tables | sed 's/^table //' | paste -sd' ')
  echo "packet filter on the host: ${tables:-no tables}"
}

step_quarantine() {
  say "the intruder is quarantined by its address and hardware address"
  {
    on_host vek-contain quarantine "${address[intruder]}" "${hardware[intruder]}" 1 2>&1 || true
    host_tables
    for node in intruder plc op; do probe_line host "$node"; probe_line "$node" host; done
    echo "and through the host, to and from its guest:"
    probe_line intruder guest
    probe_line guest intruder
    probe_line plc guest
  } | show
  say "the intruder moves to 10.77.0.67; its hardware address holds it there at once, the next sync follows it"
  in_ns intruder ip addr del "${address[intruder]}/24" dev eth0
  in_ns intruder ip addr add 10.77.0.67/24 dev eth0
  in_ns intruder ip route replace default via "${address[gw]}"
  in_ns intruder ip route replace 10.78.0.0/24 via "${address[host]}"
  # The host's neighbour table keeps the old address beside the new one, which it
  # resolves when it next talks to it.
  address[intruder]=10.77.0.67
  {
    probe_line host intruder
    probe_line intruder host
  } | show
  for _ in $(seq 50); do
    in_ns host ip neigh show "${address[intruder]}" | grep -q "${hardware[intruder]}" && break
    sleep 0.2
  done
  {
    on_host vek-contain quarantine-sync 2>&1 || true
    probe_line host intruder
    probe_line intruder host
    probe_line intruder guest
  } | show
  say "what to do on the router, for the whole network"
  on_host vek-contain router-text "${address[intruder]}" "${hardware[intruder]}" intruder 2>&1 | show
  say "the quarantine is released"
  {
    on_host vek-contain release-quarantine "${address[intruder]}" "${hardware[intruder]}" 2>&1 || true
    probe_line host intruder
    host_tables
  } | show
}

# The collector's own view: nfcapd ends its file when it stops, then nfdump reads it.
collector_flows() {
  say "the top flows by bytes, as the site's collector (nfcapd, read by nfdump) saw them"
  local pid
  for pid in $(ip netns pids "$prefix-collector"); do kill -TERM "$pid"; done
  for _ in $(seq 100); do
    ip netns pids "$prefix-collector" | grep -q . || break
    sleep 0.05
  done
  nfdump -R "$state/flows" -q -N -n 8 -O bytes -o "fmt:%pr %sa:%sp -> %da:%dp  packets %pkt  bytes %byt" | show
}

step_isolation() {
  say "the host is isolated: only the operator station stays reachable"
  {
    on_host vek-contain isolate "${address[op]}" 5 2>&1 || true
    host_tables
    for node in op plc laptop; do probe_line host "$node"; probe_line "$node" host; done
    echo "the controller still answers the operator: $(probe op plc 502)"
    echo "and the guest the host routes for, cut too but for the operator station:"
    for node in op plc; do probe_line guest "$node"; probe_line "$node" guest; done
  } | show
  say "the host is released"
  {
    on_host vek-contain release-host 2>&1 || true
    for node in plc laptop; do probe_line "$node" host; done
    probe_line plc guest
    host_tables
  } | show
}

summary() {
  say "summary"
  local log
  log=$(on_host cat /Library/Logs/VEK/contain.log)
  {
    grep -h '^stopped after' "$state/monitor.out" "$state/monitor-tables.out" | tail -n 1 | sed 's/^/monitor: /'
    printf 'containment audit log: %s events: %s\n' "$(grep -c . <<<"$log")" \
      "$(sed -n 's/.*"event":"\([^"]*\)".*/\1/p' <<<"$log" | paste -sd' ')"
    echo "rogue listener on 8081 terminated; intruder quarantined, followed to its new address and released;"
    echo "host isolated with the operator station reachable and released; witness lineage at generation 4, fork refused"
    host_tables
  } | show
  collector_flows
}

scenario() {
  network
  step_monitor
  step_quarantine
  step_rogue_listener
  step_isolation
  step_witness
  summary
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
