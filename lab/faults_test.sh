#!/usr/bin/env bash
# The helpers under faults, on the lab's protected host: a flood of malformed frames
# from a registered client gone wrong while another is served, each helper killed in
# the middle of its work and started again, and the state folder on a tiny full file
# system. Needs root; exits 77 (skip) otherwise.
set -uo pipefail
build=$(cd "${1:?usage: faults_test.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "skipped: the lab needs root"; exit 77; fi
here=$(cd "$(dirname "$0")" && pwd)
state=$build/lab-faults
# shellcheck source=lab_env.sh
. "$here/lab_env.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# check <what> <expected> <actual>
check() { [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"; }
contain() { on_host vek-contain "$@" 2>&1; }
support="/Library/Application Support/VEK"
lineage=0b9d2a4e-5c1f-4e8a-9d3b-7a6c5e4f3d21

down
trap 'down' EXIT
up || { echo "the lab did not come up"; exit 1; }
flood=/usr/local/libexec/vek-frame-flood
on_host install -D -m 0755 "$build/lab/vek-frame-flood" "$flood"
# Registered as code that need not be hardened: its frames must reach the parser,
# not stop at the check of the caller.
on_host vek-codesign add "$flood" --identifier com.vek.app --team VEKTEAM000 --hardened no >/dev/null

echo "-- malformed and random frames, 10,000 to each helper, while a registered client is served"
for name in com.vek.contain.helper com.vek.ear.helper; do
  before=$(helper_pid "$name")
  on_host "$flood" "/run/vek/$name.sock" 10000 7 >"$state/flood.out" 2>&1 &
  flooding=$!
  served=0 unserved=0
  while kill -0 "$flooding" 2>/dev/null; do
    if [ "$name" = com.vek.contain.helper ]; then
      [ "$(contain version)" = 5 ] && served=$((served + 1)) || unserved=$((unserved + 1))
    else
      on_host vek-ear-monitor --seconds 1 >"$state/monitor.out" 2>&1
      if grep -q '^EAR: LIVE' "$state/monitor.out"; then served=$((served + 1)); else
        unserved=$((unserved + 1))
        echo "   unserved: $(tr '\n' ' ' <"$state/monitor.out")"
      fi
    fi
  done
  wait "$flooding"
  check "$name: what the flood met" "sent 10000: cut 10000, answered 0, refused 0" "$(cat "$state/flood.out")"
  check "$name: the registered client unserved during the flood" 0 "$unserved"
  [ "$served" -gt 0 ] || fail "$name: the registered client was never asked during the flood"
  check "$name: still the same process" "$before" "$(helper_pid "$name")"
  echo "   $name: $(cat "$state/flood.out"); the registered client served $served times meanwhile"
done

echo "-- the containment helper killed in the middle of requests"
on_host sh -c "printf '%s' '{\"allowRootTargets\":false,\"allowedPorts\":[22],\"armed\":true,\"dryRun\":false,\"maxPer10Min\":3,\"maxPerDay\":10,\"signal\":\"TERM\"}' >'$support/contain.policy'"
rogue_listener 8095
contain close-listener "${address[host]}" 8095 | grep -q '^killed: SIGTERM' || fail "the first kill on 8095"
rate_before=$(on_host sha256sum "$support/contain.state")
contain witness "$lineage" 1 >/dev/null
generation=1
for attempt in $(seq 12); do
  generation=$((generation + 1))
  on_host vek-contain witness "$lineage" "$generation" >"$state/reply.out" 2>"$state/reply.err" &
  client=$!
  # From at once to about half a second: before, during and after the request.
  sleep "$(awk -v a="$attempt" 'BEGIN { print (a - 1) * 0.04 }')"
  kill -9 "$(helper_pid com.vek.contain.helper)"
  wait "$client"
  status=$?
  if [ $status -eq 0 ]; then
    check "a reply that came" "ok: gen $generation" "$(cat "$state/reply.out")"
    witnessed=$generation
  else
    [ -s "$state/reply.err" ] || fail "attempt $attempt: the client failed (status $status) without saying why"
  fi
  start_helper com.vek.contain.helper || { fail "the helper did not start again"; break; }
done
echo "   last reply before a kill: gen ${witnessed:-none}"
# A request the helper has taken but not answered when it dies: stopped first, so
# the kill surely comes in the middle.
helper=$(helper_pid com.vek.contain.helper)
kill -STOP "$helper"
on_host vek-contain witness "$lineage" 1000 >"$state/reply.out" 2>"$state/reply.err" &
client=$!
sleep 0.5
kill -9 "$helper"
wait "$client"
status=$?
[ $status -ne 0 ] || fail "a request the killed helper never answered succeeded: $(cat "$state/reply.out")"
[ -s "$state/reply.err" ] || fail "the client failed (status $status) without saying why"
echo "   the client's word when the helper died under its request: $(head -n1 "$state/reply.err") (status $status)"
start_helper com.vek.contain.helper || fail "the helper did not start again"
# Whatever was answered had been written first: the witness never goes back.
if [ -n "${witnessed:-}" ]; then
  answer=$(contain witness "$lineage" $((witnessed - 1)))
  kept=$(sed -n 's/^failed: generation [0-9]* < witnessed \([0-9]*\) (never goes down)$/\1/p' <<<"$answer")
  [ -n "$kept" ] && [ "$kept" -ge "$witnessed" ] || fail "after the kills, gen $((witnessed - 1)) met: $answer"
fi

check "the rate state across the kills" "$rate_before" "$(on_host sha256sum "$support/contain.state")"
rogue_listener 8095
check "the port's latch across the kills" "rate-limited: port 8095 already acted on this boot (one kill per port per boot)" \
  "$(contain close-listener "${address[host]}" 8095)"

echo "-- the capture helper killed under its client"
on_host vek-ear-monitor --seconds 8 >"$state/monitor.out" 2>&1 &
monitor=$!
sleep 3
kill -9 "$(helper_pid com.vek.ear.helper)"
wait "$monitor"
status=$?
echo "   the monitor's word: $(tail -n 2 "$state/monitor.out" | tr '\n' ' ')"
grep -q '^EAR: LIVE' "$state/monitor.out" || fail "the monitor never went live"
start_helper com.vek.ear.helper || fail "the capture helper did not start again"
on_host vek-ear-monitor --seconds 3 >"$state/monitor.out" 2>&1
grep -q '^EAR: LIVE' "$state/monitor.out" || fail "the monitor is not served after the restart: $(cat "$state/monitor.out")"

echo "-- isolation and quarantine across a killed helper, then ended by its heartbeats"
probes() { local n; for n in "$@"; do printf '%s>host:%s ' "$n" "$(probe "$n" host)"; done; }
check "quarantine" "ok: quarantined for 1 h" "$(contain quarantine "${address[intruder]}" "${hardware[intruder]}" 1)"
check "isolation" "ok: isolated for 1 min; still reachable: ${address[op]}" "$(contain isolate "${address[op]}" 1)"
check "in force" "intruder>host:cut op>host:open plc>host:cut " "$(probes intruder op plc)"
kill -9 "$(helper_pid com.vek.contain.helper)"
sleep 0.3
check "in force with the helper dead" "intruder>host:cut op>host:open plc>host:cut " "$(probes intruder op plc)"

echo "-- a reboot with both on record: the helpers gone, the packet filter empty, /run emptied"
kill -9 "$(helper_pid com.vek.ear.helper)" 2>/dev/null
in_ns host nft flush ruleset
on_host sh -c 'rm -rf /run/vek/* /run/vek/.[!.]*'
check "nothing in force before the helpers start" "intruder>host:open op>host:open plc>host:open " "$(probes intruder op plc)"
start_helper com.vek.contain.helper || fail "the helper did not start after the reboot"
start_helper com.vek.ear.helper || fail "the capture helper did not start after the reboot"
for _ in $(seq 50); do [ "$(in_ns host nft list ruleset | grep -c 'hook input')" -ge 2 ] && break; sleep 0.1; done
check "in force again after the reboot" "intruder>host:cut op>host:open plc>host:cut " "$(probes intruder op plc)"
check "the references taken afresh are the ones on record" \
  "$(on_host sed -n 's/.*"pfToken": *"\([0-9]*\)".*/\1/p' "$support/quarantine.json" "$support/isolation.json" | sort | paste -sd' ')" \
  "$(on_host sed 's/[^0-9]/ /g' /run/vek/pf-references.json | xargs -n1 | sort | paste -sd' ')"
kill -9 "$(helper_pid com.vek.contain.helper)"
sleep 0.3
# Their time runs out while the helper is down: the state files say so.
on_host sed -i 's/"until": *"[^"]*"/"until":"2001-01-01T00:00:00Z"/' "$support/quarantine.json" "$support/isolation.json"
start_helper com.vek.contain.helper || fail "the helper did not start again"
for _ in $(seq 50); do [ -z "$(in_ns host nft list tables)" ] && break; sleep 0.1; done
check "ended by the heartbeats at start-up" "intruder>host:open op>host:open plc>host:open " "$(probes intruder op plc)"
check "the packet filter's tables" "" "$(in_ns host nft list tables)"
echo "   heartbeats said: $(on_host tail -n 2 /Library/Logs/VEK/contain.log | sed -n 's/.*"event":"\([^"]*\)".*/\1/p' | paste -sd' ')"

echo "-- the state folder on a tiny full file system"
kill "$(helper_pid com.vek.contain.helper)"
sleep 0.3
witness_before=$(on_host sha256sum "$support/witness.json")
files_before=$(on_host ls -A "$support")
sums_before=$(on_host sh -c "cd '$support' && sha256sum *")
on_host sh -c "
  mkdir -p /tmp/support && cp -a '$support'/. /tmp/support/ &&
  mount -t tmpfs -o size=64k,mode=0755 tmpfs '$support' && cp -a /tmp/support/. '$support'/ &&
  (dd if=/dev/zero of='$support/.filler' bs=4k 2>/dev/null || true)"
start_helper com.vek.contain.helper || fail "the helper did not start on a full state folder"
check "a witness commit on a full state folder" "failed: witness not writable" "$(contain witness "$lineage" 1000)"
check "the witness file kept" "$witness_before" "$(on_host sha256sum "$support/witness.json")"
rogue_listener 8090
check "an armed kill on a full state folder" "error: rate state not writable — refusing" "$(contain close-listener "${address[host]}" 8090)"
check "the listener it spared" "listening" "$(tail -n1 "$state/rogue-8090.out")"
check "a quarantine on a full state folder" "failed:  state not writable" \
  "$(contain quarantine "${address[intruder]}" "${hardware[intruder]}" 1)"
check "an isolation on a full state folder" "failed: isolation state not writable" "$(contain isolate "${address[op]}" 1)"
check "no isolation left in force without its record" "plc>host:open " "$(probes plc)"
check "the files in the state folder" "$files_before" "$(on_host ls -A "$support" | grep -v -x .filler)"
check "their bytes" "$sums_before" "$(on_host sh -c "cd '$support' && sha256sum *")"
kill "$(helper_pid com.vek.contain.helper)"
sleep 0.3
on_host umount "$support"
start_helper com.vek.contain.helper || fail "the helper did not start again"

echo "-- who may use the helpers: an unprivileged user, a member of the clients' group, a copy of their own"
log=/Library/Logs/VEK/contain.log
client_gid=$(on_host getent group vek-client | cut -d: -f3)
as_nobody() { on_host setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_member() { on_host setpriv --reuid=65534 --regid=65534 --groups="$client_gid" "$@"; }
refused_lines() { on_host grep -c "$1" "$log" || true; }
# Mode 2750 keeps nobody from running the client (where the kernel checks it); if
# it runs, it says at once that the helper will not serve this user.
said=$(as_nobody /usr/bin/vek-contain release-host 2>&1)
grep -Eq "Permission denied|the helper serves only root and the members of its clients' group: user 65534 is neither" \
  <<<"$said" || fail "nobody and the installed client: $said"
check "a member of vek-client is served" 5 "$(as_member /usr/bin/vek-contain version 2>&1)"
# Nobody knocks on both helpers' sockets itself, thirty times: closed unheard, and
# the audit log tells of it once.
knock='import socket, sys
for _ in range(30):
    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(5)
    print(len(s.recv(16))); s.close()'
before=$(refused_lines 'neither root nor a member of vek-client')
for name in com.vek.contain.helper com.vek.ear.helper; do
  check "$name to nobody's own connections: closed, nothing said" "$(printf '0 %.0s' $(seq 30))" \
    "$(as_nobody "$python" -c "$knock" "/run/vek/$name.sock" | paste -sd' ') "
done
check "nobody's refusals in the audit log" $((before + 1)) "$(refused_lines 'neither root nor a member of vek-client')"
# A member's own set-group-id copy, in a folder of the member's: started in
# secure-execution mode, but not the installed client.
on_host install -d -m 0755 -o 65534 -g 65534 /tmp/member
on_host install -m 2755 -o 65534 -g vek-client /usr/bin/vek-contain /tmp/member/vek-contain
said=$(as_member /tmp/member/vek-contain version 2>&1)
status=$?
check "a member's own copy: refused" 3 "$status"
check "why, in the audit log" 1 "$(refused_lines 'executable not installed as root')"
# --write neither follows a link nor writes over a file unless told.
on_host sh -c 'echo precious >/tmp/member/kept && chown 65534 /tmp/member/kept && ln -sf /etc/vek/code-identity.json /tmp/member/link'
registry=$(on_host sha256sum /etc/vek/code-identity.json)
as_member /usr/bin/vek-ear-monitor --seconds 1 --write /tmp/member/kept >/dev/null 2>&1
as_member /usr/bin/vek-ear-monitor --seconds 1 --write /tmp/member/link --overwrite >/dev/null 2>&1
check "a file --write found there" precious "$(on_host cat /tmp/member/kept)"
check "the file behind a link --write found there" "$registry" "$(on_host sha256sum /etc/vek/code-identity.json)"

echo "-- damaged state files: kept aside, never freeing a device nor stranding the host"
check "quarantine" "ok: quarantined for 1 h" "$(contain quarantine "${address[intruder]}" "${hardware[intruder]}" 1)"
check "isolation" "ok: isolated for 1 min; still reachable: ${address[op]}" "$(contain isolate "${address[op]}" 1)"
on_host sh -c "printf '{' >'$support/quarantine.json' && printf '{' >'$support/isolation.json'"
said=$(contain release-quarantine "${address[intruder]}" "${hardware[intruder]}")
grep -q "^failed: $support/quarantine.json does not decode (kept as $support/quarantine.json.damaged-" <<<"$said" ||
  fail "a release on a damaged quarantine: $said"
check "the released host after a damaged isolation record" "ok: released" "$(contain release-host)"
check "the quarantine stays, the isolation is gone" "intruder>host:cut plc>host:open " "$(probes intruder plc)"
check "the damaged files kept aside" 2 "$(on_host sh -c "ls '$support' | grep -c '\.damaged-'")"
on_host sh -c "rm '$support/quarantine.json'"
contain quarantine-sync >/dev/null

if [ $failures -ne 0 ]; then
  for name in com.vek.ear.helper com.vek.contain.helper; do echo "--- $name said:"; tail -n 20 "$state/$name.log"; done
  exit 1
fi
echo "faults ok"
