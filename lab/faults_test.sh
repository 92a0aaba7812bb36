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

if [ $failures -ne 0 ]; then
  for name in com.vek.ear.helper com.vek.contain.helper; do echo "--- $name said:"; tail -n 20 "$state/$name.log"; done
  exit 1
fi
echo "faults ok"
