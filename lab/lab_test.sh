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
expect "the operator's Modbus polling is a flow" '^   \|   tcp 10\.77\.0\.20:[0-9]+ > 10\.77\.0\.10:502 '
expect "the intruder is a device" '^   \|   02:77:00:00:00:42  10\.77\.0\.66  id '
expect "disarmed" '^   \| disarmed: disarmed: policy missing$'
expect "dry run" '^   \| killed: dry-run: every check passed for pid [0-9]+ on 10\.77\.0\.5:8080; NO signal sent$'
expect "armed" '^   \| killed: SIGTERM sent to pid [0-9]+ \(/tmp/rogue-listener\) on 10\.77\.0\.5:8081$'
expect "the listeners' own word" '^   \| the listener on 8080 says: listening; on 8081: terminated$'
expect "the audit log" '"event":"intent-kill"'
expect "a chained commit" '^   \| ok: gen 4 chained$'
expect "a fork" '^   \| failed: same generation 4, different content \(fork\)$'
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
