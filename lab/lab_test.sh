#!/usr/bin/env bash
# The lab's scenario as a test: what each step must show, checked in its output,
# and nothing of the lab left on the machine afterwards. Needs root; exits 77
# (skip) otherwise.
set -uo pipefail
build=${1:?usage: lab_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "skipped: the lab needs root"; exit 77; fi

out=$(mktemp /tmp/vek-lab-test.XXXXXX)
trap 'rm -f "$out"' EXIT
"$here/lab.sh" "$build" >"$out" 2>&1
status=$?
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ $status -eq 0 ] || fail "the lab ended with status $status"

# expect <what> <extended regular expression a line must match>
expect() { grep -Eq -- "$2" "$out" || fail "$1: no line matches /$2/"; }
expect "the relay goes live as a full ear" '^   \| EAR: LIVE \(helper, root-owned filter\) · full ear'
expect "promiscuous while relaying" "^   \| the host's eth0, seen by the kernel while the relay ran: promiscuity [1-9]"
expect "frames arrive" '^   \| frames: [1-9][0-9]* \(dropped 0\)'
expect "flows on the segment" '^   \| flows: [1-9]'
expect "a flow row" '^   \|   (tcp|udp) 10\.77\.0\.[0-9]+:[0-9]+ > 10\.77\.0\.[0-9]+:[0-9]+  packets [1-9]'
expect "the intruder is a device" '^   \|   02:77:00:00:00:42  10\.77\.0\.66  id '
expect "quarantined" '^   \| ok: quarantined for 1 h$'
expect "the quarantine's tables" '^   \| packet filter on the host: inet vek_com\.apple/250\.VEKQuarantine netdev vek_com\.apple/250\.VEKQuarantine$'
# In order: cut both ways, the controller and the operator reachable; then at the
# new address; then released.
probes=$(grep -E '^   \| [a-z]+ +-> [a-z]+ +(open|cut)$' "$out" | sed 's/^   | //; s/  */ /g' | paste -sd';')
expected="host -> intruder cut;intruder -> host cut;host -> plc open;plc -> host open;host -> op open;op -> host open"
expected+=";intruder -> guest cut;guest -> intruder cut;plc -> guest open"
expected+=";host -> intruder cut;intruder -> host cut"
expected+=";host -> intruder cut;intruder -> host cut;intruder -> guest cut;host -> intruder open"
expected+=";host -> op open;op -> host open;host -> plc cut;plc -> host cut;host -> laptop cut;laptop -> host cut"
expected+=";guest -> op open;op -> guest open;guest -> plc cut;plc -> guest cut"
expected+=";plc -> host open;laptop -> host open;plc -> guest open"
[ "$probes" = "$expected" ] || fail "probes: expected '$expected', got '$probes'"
expect "the sync follows the hardware address" '^   \|       "ip": "10\.77\.0\.67",$'
expect "the router instructions" '^   \| • Cisco ACL:      deny ip host 10\.77\.0\.67 any   and   deny ip any host 10\.77\.0\.67$'
expect "isolated" '^   \| ok: isolated for 5 min; still reachable: 10\.77\.0\.20$'
expect "the operator still reaches the controller" '^   \| the controller still answers the operator: open$'
expect "nothing filters at the end" '^   \| packet filter on the host: no tables$'
expect "the summary's events" '^   \| containment audit log: [0-9]+ events: quarantine-on quarantine-followed quarantine-release disarmed intent-dry-run killed intent-kill killed isolate-on isolate-off witness-refused witness-refused$'
expect "disarmed" '^   \| disarmed: disarmed: policy missing$'
expect "dry run" '^   \| killed: dry-run: every check passed for pid [0-9]+ on 10\.77\.0\.5:8080; NO signal sent$'
expect "armed" '^   \| killed: SIGTERM sent to pid [0-9]+ \(/tmp/rogue-listener\) on 10\.77\.0\.5:8081$'
expect "the listeners' own word" '^   \| the listener on 8080 says: listening; on 8081: terminated$'
expect "the audit log" '"event":"intent-kill"'
expect "a chained commit" '^   \| ok: gen 4 chained$'
expect "a fork" '^   \| failed: same generation 4, different content \(fork\)$'
expect "flows exported" '^   \| stopped after .* [1-9][0-9]* flow records sent to 10\.77\.0\.40:4739, 0 not sent$'
expect "the collector's top flows" '^   \| (6|17) +10\.77\.0\.[0-9]+: *[0-9]+ -> +10\.77\.0\.[0-9]+: *[0-9]+  packets +[1-9][0-9]*  bytes +[1-9]'
expect "never back" '^   \| failed: generation 2 < witnessed 4 \(never goes down\)$'

# Nothing left: namespaces, mounts, processes, the lab's folder.
ip netns list | grep -q '^vek-lab-' && fail "namespaces left: $(ip netns list | grep '^vek-lab-' | tr '\n' ' ')"
findmnt -rn -o TARGET | grep -q "^$build/lab-up" && fail "mounts left under $build/lab-up"
pgrep -f "$here/traffic.py" >/dev/null && fail "the plant's programs are still running"
pgrep -f "^/usr/libexec/vek/com.vek" >/dev/null && fail "a helper is still running"
[ -e "$build/lab-up" ] && fail "$build/lab-up is left"

if [ $failures -ne 0 ]; then
  echo "--- the lab said:"
  cat "$out"
  exit 1
fi
echo "lab ok"
