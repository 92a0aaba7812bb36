#!/usr/bin/env bash
# The Debian package under a booted systemd, as an administrator installs it and an
# unprivileged user meets it: a container boots this machine's own systemd on an
# overlay of its root (the host's files untouched, a machine id of its own, a veth
# link to a peer namespace), the package goes in with dpkg, and then socket
# activation, every containment effect seen from the peer, the relay, crashes and
# restarts, the journal, the sandbox's exposure figures, an upgrade, a reboot and
# a removal with a containment in force, a reinstall and a purge.
# Needs root; exits 77 (skip) where this machine cannot boot a container.
# Every failure says so on a line of its own beginning "FAIL:", a command that
# failed unguarded too (the ERR trap, which functions inherit).
set -eEuo pipefail
build=${1:?usage: booted_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "skipped: booting a container needs root"; exit 77; fi
for tool in systemd-nspawn nsenter ip dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool (./run test installs systemd-container)"; exit 77; }
done

work=$(mktemp -d /tmp/vek-booted.XXXXXX)
chmod 0755 "$work"
tag=$$
machine=vek-booted-$tag
peer=vekpeer$tag
net=vekbooted$tag
leader=
holder=
# To standard error, so that a failure inside a command substitution is seen too.
fail() {
  trap - ERR
  set +e
  {
    echo "FAIL: $*"
    if [ -n "$leader" ]; then
      echo "the helpers' journal:"
      inside journalctl --no-pager -o short-precise -u com.vek.ear.helper.service -u com.vek.contain.helper.service 2>&1 | tail -n 40
      echo "the audit log:"
      inside tail -n 10 /Library/Logs/VEK/contain.log 2>&1
    fi
  } >&2
  exit 1
}
trap 'fail "line $LINENO: \"$BASH_COMMAND\" ended with status $?"' ERR
say() { echo "--- $(date +%T) $*"; }

# The container ends with its init (killing systemd-nspawn alone would orphan it
# with every service it started); its namespaces and the veth pair go with it.
end_container() {
  if [ -n "$leader" ] && [ -e "/proc/$leader" ]; then
    kill -KILL "$leader" 2>/dev/null || true
  fi
  leader=
  if [ -n "${nspawn:-}" ]; then
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  nspawn=
}
# The overlay goes with the process holding its mount namespace.
cleanup() {
  end_container
  if [ -n "$holder" ]; then
    kill -KILL "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  ip netns del "$peer" 2>/dev/null || true
  ip netns del "$net" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Two versions of the package, to install one over the other.
mkdir -p "$work/in"
old=$(VEK_VERSION=0.0.9 "$here/make_package.sh" "$build" "$work/out")
new=$("$here/make_package.sh" "$build" "$work/out")
cp "$old" "$work/in/old.deb"
cp "$new" "$work/in/new.deb"
install -m 0755 "$build/contain-helper/vek-test-listener" "$work/in/listener"

# The container's network namespace, made here so that its link is there before it
# boots (no udev announces a moved link in a container), and the peer at the far end.
ip netns add "$net"
ip netns add "$peer"
ip -n "$net" link add lan0 type veth peer name eth0 netns "$peer"
ip -n "$net" addr add 10.213.0.1/24 dev lan0
ip -n "$net" link set lan0 up
ip -n "$net" link set lo up
ip -n "$peer" addr add 10.213.0.2/24 dev eth0
# A second address of the peer's, for an isolation that allows only the first.
ip -n "$peer" addr add 10.213.0.3/24 dev eth0
ip -n "$peer" link set eth0 up
ip -n "$peer" link set lo up
peer_mac=$(ip -n "$peer" -br link show eth0 | awk '{print $3}')
in_peer() { ip netns exec "$peer" "$@"; }

# The overlay lives in a mount namespace of its own, held by a process that
# outlives a container, so that a reboot finds the files the last boot left; it
# vanishes with that process. The machine id is the container's own.
unshare -m --propagation private /bin/sh -c "
  set -e
  mkdir -p '$work/changes'
  mount -t tmpfs tmpfs '$work/changes'
  mkdir -p '$work/changes/upper' '$work/changes/work' '$work/changes/root'
  mount -t overlay overlay -o lowerdir=/,upperdir='$work/changes/upper',workdir='$work/changes/work' '$work/changes/root'
  systemd-id128 new >'$work/changes/root/etc/machine-id'
  rm -rf '$work/changes/root/vek-test'
  cp -a '$work/in' '$work/changes/root/vek-test'
  touch '$work/overlay-ready'
  exec sleep infinity
" >"$work/overlay.log" 2>&1 &
holder=$!
for _ in $(seq 100); do
  [ -e "$work/overlay-ready" ] && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.1
done
[ -e "$work/overlay-ready" ] || { echo "skipped: no overlay of this machine's root:"; cat "$work/overlay.log"; exit 77; }
overlay_root=/proc/$holder/root$work/changes/root

# Where this machine cannot boot a container the test is skipped; a container
# that booted once and then cannot is a failure.
cannot_boot() {
  if [ "$booted_once" = yes ]; then fail "the container does not boot again ($1): $(tail -n 20 "$work/console.log")"; fi
  echo "skipped: this machine cannot boot a container ($1):"
  tail -n 20 "$work/console.log"
  exit 77
}
inside() { nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Units of ours that failed (the machine's root may hold some before the package
# does): a manager degraded or in maintenance by them is our fault, not the machine's.
our_failed() {
  inside systemctl list-units --failed --plain --no-legend --full 'com.vek.*' 'vek-*' 2>/dev/null | awk '{ print $1 }' || true
}
units_healthy() {
  local failed
  failed=$(our_failed)
  [ -z "$failed" ] || fail "$1: units of ours failed: $failed"
}
booted_once=no
# boot_container TARGET: boots systemd on the overlay up to TARGET; its init is
# systemd-nspawn's child, and the boot is done when the manager says so.
boot_container() {
  local booted
  nsenter -t "$holder" -m -- systemd-nspawn --quiet --directory="$work/changes/root" --machine="$machine" --register=no \
    --keep-unit --network-namespace-path="/run/netns/$net" --capability=CAP_NET_ADMIN --console=passive --boot -- \
    "systemd.unit=$1" >"$work/console.log" 2>&1 &
  nspawn=$!
  for _ in $(seq 100); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [ -n "$leader" ] && break
    kill -0 "$nspawn" 2>/dev/null || cannot_boot "systemd-nspawn ended"
    sleep 0.1
  done
  [ -n "$leader" ] || cannot_boot "no init appeared"
  for _ in $(seq 180); do
    booted=$(inside systemctl is-system-running 2>&1 || true)
    case "$booted" in running|degraded|maintenance) break ;; esac
    kill -0 "$nspawn" 2>/dev/null || cannot_boot "systemd-nspawn ended"
    sleep 0.5
  done
  case "$booted" in running|degraded|maintenance) units_healthy "the manager says $booted" ;; esac
  case "$booted" in running|degraded) ;; *) cannot_boot "the manager says: ${booted:-nothing}" ;; esac
  booted_once=yes
}
say "booting systemd in a container"
boot_container basic.target
[ "$(inside cat /etc/machine-id)" != "$(cat /etc/machine-id 2>/dev/null)" ] || fail "the container shares this machine's id"

as_user() { inside setpriv --reuid=vekuser --regid=vekuser --init-groups -- "$@"; }
as_outsider() { inside setpriv --reuid=vekother --regid=vekother --init-groups -- "$@"; }
# run NAME COMMAND...: its output and status in $out and $status, also shown.
run() {
  local name=$1; shift
  status=0
  out=$("$@" 2>&1) || status=$?
  printf '%s [%s]: %s\n' "$name" "$status" "$out"
}
expect_status() { [ "$status" = "$1" ] || fail "$2 (status $status): $out"; }
expect_text() { grep -qF -- "$1" <<<"$out" || fail "$2: $out"; }
active() { inside systemctl is-active "$1" 2>/dev/null || true; }
main_pid() { inside systemctl show -p MainPID --value "$1"; }
# eventually COMMAND...: true once COMMAND succeeds inside within five seconds;
# the journal takes what a service sends in its own time.
eventually() {
  for _ in $(seq 50); do
    inside "$@" && return 0
    sleep 0.1
  done
  return 1
}
# Whether a TCP connection attempt is answered at all (accepted or refused) within
# a second; a filter that drops it leaves it unanswered. From the address given
# second, if one is.
answers='
import socket, sys
s = socket.socket()
s.settimeout(1)
try:
    if len(sys.argv) > 2:
        s.bind((sys.argv[2], 0))
    s.connect((sys.argv[1], 7))
except ConnectionRefusedError:
    pass
except OSError:
    sys.exit(1)
'
peer_reaches_container() { in_peer python3 -c "$answers" 10.213.0.1; }
peer_reaches_container_from() { in_peer python3 -c "$answers" 10.213.0.1 "$1"; }
container_reaches_peer() { inside python3 -c "$answers" 10.213.0.2; }
state_dir="/Library/Application Support/VEK"
audit_log=/Library/Logs/VEK/contain.log
# The packet filter's tables of each anchor, as `nft list tables` names them.
isolation_tables=("inet vek_com.apple/251.VEKIsolate")
# isolation_back_without_a_client WHEN: the containment helper runs with no
# client asking, the capture helper does not, and its heartbeat has put the
# isolation on record (the peer's own address allowed) back in force.
isolation_back_without_a_client() {
  eventually systemctl is-active --quiet com.vek.contain.helper.service ||
    fail "the containment helper does not run after $1: $(active com.vek.contain.helper.service)"
  [ "$(active com.vek.ear.helper.service)" = inactive ] ||
    fail "the capture helper runs after $1 with no client: $(active com.vek.ear.helper.service)"
  tables_are "after $1, with no client" "${isolation_tables[@]}"
  # The rules are loaded before their reference is taken, by a call of its own.
  eventually test -s /run/vek/pf-references.json || fail "the isolation back in force after $1 holds no reference"
  peer_reaches_container_from 10.213.0.3 && fail "the isolation on record is not back in force after $1"
  peer_reaches_container || fail "the isolation's allowed address cannot reach the container after $1"
}
quarantine_tables=("inet vek_com.apple/250.VEKQuarantine" "netdev vek_com.apple/250.VEKQuarantine")
# tables_are WHEN TABLE...: our tables in the container are exactly these (none
# without a TABLE), within five seconds.
tables_are() {
  local when=$1 listing found wanted
  shift
  wanted=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  for _ in $(seq 50); do
    listing=$(inside nft list tables 2>&1) || fail "$when: nft list tables: $listing"
    found=$(sed -n 's/^table \(inet\|netdev\) \(vek_.*\)$/\1 \2/p' <<<"$listing" | sort)
    [ "$found" = "$wanted" ] && { echo "tables $when: ${found:-none}" | paste -sd' '; return 0; }
    sleep 0.1
  done
  fail "$when: the tables of ours are [$found], not [$wanted]"
}

say "the package installed by an administrator, its clients and helpers registered"
run "dpkg -i (older version)" inside dpkg -i /vek-test/old.deb
expect_status 0 "dpkg -i"
# A user of the machine: in the clients' group, nothing more; and one outside it.
inside useradd --user-group --groups vek-client --no-create-home vekuser
inside useradd --user-group --no-create-home vekother
outsider_uid=$(inside id -u vekother)
for client in /usr/bin/vek-contain /usr/bin/vek-ear-monitor; do
  inside vek-codesign add "$client" --identifier com.vek.app --team VEKTEAM000 >/dev/null
done
for helper in com.vek.ear.helper com.vek.contain.helper; do
  inside vek-codesign add "/usr/libexec/vek/$helper" --identifier "$helper" --team VEKTEAM000 >/dev/null
done

say "before approval: what a user and an administrator are told"
run "user: vek-ear-monitor" as_user vek-ear-monitor --seconds 1
expect_text "EAR: WAITING FOR ADMIN APPROVAL" "the monitor before approval"
run "user: vek-ear-monitor --register" as_user vek-ear-monitor --register
expect_text "an administrator approves the helper with: systemctl daemon-reload && systemctl enable --now com.vek.ear.helper.socket" \
  "what a user is told"
run "root: vek-ear-monitor --register" inside vek-ear-monitor --register
expect_text "systemctl daemon-reload && systemctl enable --now com.vek.ear.helper.socket" "registering as root"
run "enable both sockets, the containment helper at boot" inside systemctl enable --now com.vek.ear.helper.socket \
  com.vek.contain.helper.socket com.vek.contain.helper.service
expect_status 0 "systemctl enable"
run "root: vek-ear-monitor --register" inside vek-ear-monitor --register
expect_text "the helper is approved" "registering once approved"

say "socket activation, through the set-group-id clients"
# The capture helper captures only once a client asks; the containment helper
# runs as soon as it is enabled.
[ "$(active com.vek.ear.helper.service)" = inactive ] ||
  fail "the capture helper runs before any client asked: $(active com.vek.ear.helper.service)"
[ "$(active com.vek.contain.helper.service)" = active ] ||
  fail "the enabled containment helper does not run: $(active com.vek.contain.helper.service)"
# Without --now's start, the socket's enablement enables the service too (Also=).
inside systemctl disable --quiet com.vek.contain.helper.socket
[ "$(inside systemctl is-enabled com.vek.contain.helper.service)" = disabled ] ||
  fail "disabling the socket left the containment helper enabled at boot"
inside systemctl enable --quiet com.vek.contain.helper.socket
[ "$(inside systemctl is-enabled com.vek.contain.helper.service)" = enabled ] ||
  fail "enabling the socket did not enable the containment helper at boot"
run "user: vek-contain version" as_user vek-contain version
expect_status 0 "vek-contain version"
[ "$(active com.vek.contain.helper.service)" = active ] || fail "the containment helper does not serve its client"

say "host isolation, seen from the peer"
peer_reaches_container || fail "the peer cannot reach the container at all"
run "user: isolate" as_user vek-contain isolate 10.213.0.9 5
expect_status 0 "isolate"
tables_are "while isolated" "${isolation_tables[@]}"
peer_reaches_container && fail "the peer still reaches an isolated container"
run "user: release-host" as_user vek-contain release-host
expect_status 0 "release-host"
tables_are "after release-host"
peer_reaches_container || fail "the peer cannot reach the container after its release"

say "device quarantine of the peer"
container_reaches_peer || fail "the container cannot reach the peer at all"
run "user: quarantine" as_user vek-contain quarantine 10.213.0.2 "$peer_mac" 1
expect_status 0 "quarantine"
tables_are "while the peer is quarantined" "${quarantine_tables[@]}"
container_reaches_peer && fail "the container still reaches the quarantined peer"
peer_reaches_container && fail "the quarantined peer still reaches the container"
# The sync changes nothing here: the peer is where it was quarantined.
run "user: quarantine-sync" as_user vek-contain quarantine-sync
expect_status 0 "quarantine-sync"
expect_text '"10.213.0.2"' "the quarantine's entry after the sync"
expect_text "$peer_mac" "the quarantined hardware address after the sync"
tables_are "after quarantine-sync" "${quarantine_tables[@]}"
container_reaches_peer && fail "the container reaches the quarantined peer after the sync"
run "user: release-quarantine" as_user vek-contain release-quarantine 10.213.0.2 "$peer_mac"
expect_status 0 "release-quarantine"
tables_are "after release-quarantine"
container_reaches_peer || fail "the container cannot reach the peer after its release"
peer_reaches_container || fail "the peer cannot reach the container after its release"

# Left to run out by itself, across the crashes below; the peer stays reachable.
run "user: isolate for a minute" as_user vek-contain isolate 10.213.0.2 1
expect_status 0 "isolate for a minute"
tables_are "while isolated for a minute" "${isolation_tables[@]}"
peer_reaches_container || fail "the isolation's allowed peer cannot reach the container"

say "a witness lineage"
lineage=8f14e45f-ceea-467f-a9f3-2b7d8e1f0a11
run "user: witness 7" as_user vek-contain witness "$lineage" 7
expect_status 0 "witness"
run "user: witness 6" as_user vek-contain witness "$lineage" 6
expect_status 1 "witness going back"
inside test -s "$state_dir/witness.json" || fail "no witness stored"

say "a user's listener under an armed policy"
inside sh -c "printf '%s' '{\"allowRootTargets\":false,\"allowedPorts\":[22],\"armed\":true,\"dryRun\":false,\"maxPer10Min\":3,\"maxPerDay\":10,\"signal\":\"TERM\"}' >'$state_dir/contain.policy'"
inside install -m 0755 /vek-test/listener /tmp/rogue-listener
inside sh -c "setpriv --reuid=vekuser --regid=vekuser --init-groups /tmp/rogue-listener 10.213.0.1 8081 >/tmp/rogue.out 2>&1 &"
for _ in $(seq 50); do inside grep -qs listening /tmp/rogue.out && break; sleep 0.1; done
# The application names the listener it saw (a set-group-id client may not look
# into its own user's processes): its pid, path and start time, as /proc has them.
rogue=$(inside ss -ltnpH 'sport = :8081' | sed -n 's/.*pid=\([0-9]*\).*/\1/p') || fail "ss: $rogue"
[ -n "$rogue" ] || fail "the user's listener does not listen"
boot=$(inside awk '$1 == "btime" { print $2 }' /proc/stat)
ticks=$(inside awk '{ print $22 }' "/proc/$rogue/stat")
hz=$(getconf CLK_TCK)
start="$((boot + ticks / hz)).$((ticks % hz * 1000000 / hz))"
run "user: close-listener" as_user vek-contain close-listener 10.213.0.1 8081 --pid "$rogue" --path /tmp/rogue-listener \
  --start "$start"
expect_status 0 "close-listener"
sleep 0.3
inside grep -q terminated /tmp/rogue.out || fail "the listener was not terminated: $(inside cat /tmp/rogue.out)"
inside ss -ltn | grep -q ':8081 ' && fail "the listener still listens"

say "the capture relay, with frames the peer sends"
inside sh -c "printf lan0 >'$state_dir/ear-interface'"
in_peer bash -c 'for i in $(seq 60); do (exec 3<>/dev/tcp/10.213.0.1/502) 2>/dev/null; sleep 0.1; done' &
traffic=$!
run "user: vek-ear-monitor" as_user vek-ear-monitor --seconds 4
wait "$traffic" || true
expect_status 0 "vek-ear-monitor"
expect_text "EAR: LIVE (helper, root-owned filter)" "the relay is not live"
delivered=$(sed -n 's/.* · delivered \([0-9]*\).*/\1/p' <<<"$out" | tail -n1)
[ "${delivered:-0}" -gt 0 ] || fail "no frame from the peer was delivered"
[ "$(active com.vek.ear.helper.service)" = active ] || fail "the capture helper was not started on demand"
# A device that cannot be set up: the user is told why, and so is the journal.
inside sh -c "printf vek-none0 >'$state_dir/ear-interface'"
run "user: vek-ear-monitor on an interface that is not there" as_user vek-ear-monitor --seconds 1
[ "$status" != 0 ] || fail "the monitor ran on an interface that is not there"
expect_text "capture setup failed" "the monitor on an interface that is not there"
inside sh -c "printf lan0 >'$state_dir/ear-interface'"

say "crashes: each helper is back within seconds, with no client asking"
# comes_back SERVICE OLD_PID: waits for a new main process.
comes_back() {
  local pid
  for _ in $(seq 100); do
    pid=$(main_pid "$1")
    [ "$pid" != 0 ] && [ "$pid" != "$2" ] && [ "$(active "$1")" = active ] && return 0
    sleep 0.1
  done
  fail "$1 did not come back after its main process $2 died: $(active "$1")"
}
for helper in com.vek.ear.helper com.vek.contain.helper; do
  for signal in KILL ABRT; do
    pid=$(main_pid "$helper.service")
    [ "$pid" != 0 ] || fail "$helper is not running"
    inside kill -"$signal" "$pid"
    comes_back "$helper.service" "$pid"
    echo "$helper: SIG$signal to $pid, back as $(main_pid "$helper.service")"
  done
done
# A crash loop ends in a failed service, which the administrator re-arms.
for kills in $(seq 10); do
  pid=$(main_pid com.vek.contain.helper.service)
  [ "$pid" = 0 ] && break
  inside kill -KILL "$pid"
  sleep 1.5
done
[ "$(active com.vek.contain.helper.service)" = failed ] ||
  fail "a crash loop was not stopped after $kills kills: $(active com.vek.contain.helper.service)"
eventually sh -c 'journalctl -u com.vek.contain.helper.service --no-pager | grep -q "Start request repeated too quickly"' ||
  fail "the crash loop was not stopped by the start limit"
echo "crash loop stopped by the start limit after $kills kills"
run "user: vek-contain version (crash loop stopped)" as_user vek-contain version
expect_status 3 "a helper in a crash loop answered"
inside systemctl reset-failed com.vek.contain.helper.service com.vek.contain.helper.socket
inside systemctl start com.vek.contain.helper.socket
run "user: vek-contain version (re-armed)" as_user vek-contain version
expect_status 0 "the re-armed helper"
units_healthy "after the re-arm"

say "the journal"
# Unregistered code: the same bytes without the set-group-id start are no client.
for client in vek-contain vek-ear-monitor; do inside install -m 0755 "/usr/bin/$client" "/tmp/$client-copy"; done
run "user: a copy of vek-contain" as_user /tmp/vek-contain-copy version
expect_status 3 "an unregistered copy of the client was served"
run "user: a copy of vek-ear-monitor" as_user /tmp/vek-ear-monitor-copy --seconds 1
[ "$status" != 0 ] || fail "an unregistered copy of the monitor was served"
# journal_has UNIT PRIORITY FIELD=VALUE...: an entry of UNIT with all of them.
journal_has() {
  local unit=$1 priority=$2; shift 2
  eventually bash -c 'journalctl -u "$0" -o json --no-pager | python3 -c "$1" "${@:2}"' "$unit" "$journal_match" "$priority" "$@" ||
    fail "no entry of $unit at priority $priority with $*"
}
# FIELD=TEXT: the field holds TEXT; FIELD~PATTERN: the whole field matches PATTERN.
journal_match='
import json, re, sys
priority = sys.argv[1]
wanted = [re.fullmatch(r"([A-Z_]+)([=~])(.*)", a, re.S).groups() for a in sys.argv[2:]]
def holds(entry, field, how, value):
    if not isinstance(entry.get(field), str):
        return False
    return value in entry[field] if how == "=" else re.fullmatch(value, entry[field]) is not None
for line in sys.stdin:
    entry = json.loads(line)
    if entry.get("PRIORITY") == priority and all(holds(entry, *w) for w in wanted):
        sys.exit(0)
sys.exit(1)'
journal_has com.vek.contain.helper.service 6 "MESSAGE=started: serving com.vek.contain.helper, protocol 5"
journal_has com.vek.ear.helper.service 6 "MESSAGE=started: serving com.vek.ear.helper, protocol 2"
journal_has com.vek.contain.helper.service 5 VEK_EVENT=isolate-on "VEK_DETAIL=allow=10.213.0.9 minutes=5" \
  "VEK_CALLER~[1-9][0-9]*" "VEK_TIME~[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z" "MESSAGE=isolate-on (caller "
journal_has com.vek.contain.helper.service 5 VEK_EVENT=killed "VEK_DETAIL=path=/tmp/rogue-listener"
journal_has com.vek.contain.helper.service 4 VEK_EVENT=witness-refused "VEK_DETAIL=never goes down"
journal_has com.vek.contain.helper.service 4 VEK_EVENT=reject-connection "VEK_DETAIL=has no code facts"
journal_has com.vek.ear.helper.service 4 VEK_EVENT=reject-connection "VEK_DETAIL=has no code facts"
journal_has com.vek.ear.helper.service 3 VEK_EVENT=relay-setup-failed "VEK_DETAIL=capture setup failed"
events=$(inside journalctl -u com.vek.contain.helper.service -o json --no-pager | grep -c '"VEK_EVENT"') || true
lines=$(inside sh -c 'wc -l </Library/Logs/VEK/contain.log')
[ "$events" = "$lines" ] || fail "$lines audit lines, but $events journal entries with an event"
echo "journalctl -u com.vek.contain.helper, the last lines:"
inside journalctl -u com.vek.contain.helper.service --no-pager -n 6 -o cat

say "files an administrator left open: clear answers, and the journal says why"
inside chmod 0666 "$state_dir/contain.policy"
run "user: close-listener under an open policy" as_user vek-contain close-listener 10.213.0.1 8082 --pid 1 \
  --path /sbin/init --start 1.0
expect_status 1 "a termination under a policy anyone may write"
expect_text "disarmed" "the answer under a policy anyone may write"
journal_has com.vek.contain.helper.service 4 VEK_EVENT=disarmed "VEK_DETAIL=writable"
inside chmod 0644 "$state_dir/contain.policy"
inside chmod 0666 /etc/vek/code-identity.json
run "user: vek-contain version under an open registry" as_user vek-contain version
expect_status 3 "a client served by an open registry"
journal_has com.vek.contain.helper.service 4 VEK_EVENT=reject-connection "VEK_DETAIL=code-identity.json"
inside chmod 0644 /etc/vek/code-identity.json

say "a user outside the clients' group"
# The kernel keeps the clients (root:vek-client, 2750) from them, or where it
# lets them start, the clients themselves say why they cannot serve them.
for client in "vek-contain version" "vek-ear-monitor --seconds 1"; do
  run "outsider: $client" as_outsider $client
  [ "$status" != 0 ] || fail "an outsider was served by $client"
  grep -qF -e "Permission denied" -e "the helper serves only root and the members of its clients' group: user $outsider_uid is neither root nor a member of vek-client" <<<"$out" ||
    fail "an outsider running $client was not told why: $out"
done
# ...and a helper cuts a connection of theirs unserved, before its greeting.
connect_raw='
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
try:
    data = s.recv(64)
except ConnectionResetError:
    data = b""
except TimeoutError:
    print("no answer and not closed within 5 s")
    sys.exit(1)
print("closed unserved" if not data else "served: " + data.hex())
sys.exit(1 if data else 0)'
for helper in com.vek.ear.helper com.vek.contain.helper; do
  run "outsider: a raw connection to $helper" as_outsider python3 -c "$connect_raw" "/run/vek/$helper.sock"
  expect_status 0 "an outsider's connection to $helper"
  journal_has "$helper.service" 4 VEK_EVENT=reject-connection \
    "VEK_DETAIL=user $outsider_uid is neither root nor a member of vek-client"
done

say "the sandbox as a figure"
for helper in com.vek.ear.helper com.vek.contain.helper; do
  said=$(inside systemd-analyze security --no-pager "$helper.service")
  figure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$said")
  echo "$helper.service: exposure $figure"
  awk -v f="$figure" 'BEGIN { exit !(f != "" && f <= 2.5) }' || { grep -v '✓' <<<"$said"; fail "$helper exposed above 2.5"; }
done
say "the isolation ends by the restarted helper's heartbeat"
for _ in $(seq 150); do
  inside test -e "$state_dir/isolation.json" || break
  sleep 1
done
inside test -e "$state_dir/isolation.json" && fail "the isolation outlived its minute"
tables_are "after the isolation's end"
# From the audit log's own times: when the minute's isolation began, and when
# the heartbeat ended it (caller 0), which comes at most a heartbeat after its time.
isolation_span='
import datetime, json, sys
began = ended = None
for line in open(sys.argv[1]):
    event = json.loads(line)
    when = datetime.datetime.fromisoformat(event["time"].replace("Z", "+00:00"))
    if event["event"] == "isolate-on" and event["detail"].endswith(" allow=10.213.0.2 minutes=1"):
        began, ended = when, None
    elif event["event"] == "isolate-off" and began and not ended:
        if event["caller"] != 0:
            sys.exit("ended by caller %d: %s" % (event["caller"], event["detail"]))
        ended = when
if not (began and ended):
    sys.exit("no isolate-on and isolate-off of the isolation for a minute")
print("%.1f" % (ended - began).total_seconds())'
span=$(inside python3 -c "$isolation_span" "$audit_log" 2>&1) || fail "the minute's isolation: $span"
echo "isolation over after $span s"
awk -v s="$span" 'BEGIN { exit !(s >= 59.9 && s <= 60 + 60 + 15) }' ||
  fail "the minute's isolation ended after $span s, not within a heartbeat (60 s) of its time"
peer_reaches_container || fail "the peer cannot reach the container after the isolation's end"

say "a start that fails is tried again, with no client asking"
for helper in com.vek.ear.helper com.vek.contain.helper; do
  flag=/run/$helper.fail-once
  dropin=/etc/systemd/system/$helper.service.d
  inside mkdir -p "$dropin"
  # Outside the sandbox ("+"), which keeps /run read-only.
  inside tee "$dropin/fail-once.conf" >/dev/null <<EOF
[Service]
ExecStartPre=+/bin/sh -c 'if [ -e $flag ]; then rm -f $flag; exit 1; fi'
EOF
  inside systemctl daemon-reload
  inside systemctl stop "$helper.service"
  inside touch "$flag"
  began=$(date +%s%N)
  run "start $helper, its first step failing" inside systemctl start "$helper.service"
  comes_back "$helper.service" 0
  inside test -e "$flag" && fail "$helper started without its failing step"
  echo "$helper: back $((($(date +%s%N) - began) / 1000000)) ms after a failed start"
  inside rm -r "$dropin"
  inside systemctl daemon-reload
done
units_healthy "after the failed starts"
say "an upgrade over the running helpers"
run "user: vek-contain version" as_user vek-contain version
kept() { inside sh -c 'cd "/Library/Application Support/VEK" && sha256sum * && sha256sum /etc/vek/code-identity.json'; }
before=$(kept) || fail "the registry, the policy and the state cannot be read: $before"
# The log as it was, by its length in bytes and their digest.
log_bytes=$(inside stat -c %s "$audit_log")
log_digest=$(inside sha256sum "$audit_log" | cut -d' ' -f1)
declare -A pid_before
for helper in com.vek.ear.helper com.vek.contain.helper; do
  pid_before[$helper]=$(main_pid "$helper.service")
  [ "${pid_before[$helper]}" != 0 ] || fail "$helper is not running before the upgrade"
done
run "dpkg -i (newer version)" inside dpkg -i /vek-test/new.deb
expect_status 0 "dpkg -i over the older version"
[ "$(inside dpkg-query -W -f='${Version}' vek)" = 0.1.0 ] || fail "the newer version is not installed"
[ "$(kept)" = "$before" ] || fail "the upgrade changed the registry, the policy or the state: $(diff <(echo "$before") <(kept))"
[ "$(inside head -c "$log_bytes" "$audit_log" | sha256sum | cut -d' ' -f1)" = "$log_digest" ] ||
  fail "the upgrade lost or changed audit lines"
for helper in com.vek.ear.helper com.vek.contain.helper; do
  [ "$(inside systemctl is-enabled "$helper.socket")" = enabled ] || fail "$helper.socket is no longer enabled"
  [ "$(active "$helper.socket")" = active ] || fail "$helper.socket no longer listens"
  pid=$(main_pid "$helper.service")
  [ "$pid" != 0 ] && [ "$pid" != "${pid_before[$helper]}" ] || fail "$helper was not restarted onto the new code"
  [ "$(inside readlink "/proc/$pid/exe")" = "/usr/libexec/vek/$helper" ] ||
    fail "$helper runs $(inside readlink "/proc/$pid/exe")"
  echo "$helper: ${pid_before[$helper]} before the upgrade, $pid after"
done
[ "$(inside systemctl is-enabled com.vek.contain.helper.service)" = enabled ] ||
  fail "the containment helper is no longer enabled at boot after the upgrade"
run "user: witness 6 after the upgrade" as_user vek-contain witness "$lineage" 6
expect_status 1 "the witness after the upgrade"
units_healthy "after the upgrade"

say "a reboot with an isolation in force, no client asking"
run "user: isolate" as_user vek-contain isolate 10.213.0.2 5
expect_status 0 "isolate before the reboot"
tables_are "isolated before the reboot" "${isolation_tables[@]}"
peer_reaches_container_from 10.213.0.3 && fail "the isolation lets the peer's other address through"
peer_reaches_container || fail "the isolation's allowed address cannot reach the container"
inside touch /run/vek-before-the-reboot
end_container
# What a reboot empties: the kernel's packet filter (the network namespace is the
# test's and outlives the container), and /run, which each boot mounts afresh.
ip netns exec "$net" nft flush ruleset
flushed=$(ip netns exec "$net" nft list tables)
[ -z "$flushed" ] || fail "the container's packet filter is not empty after the flush: $flushed"
peer_reaches_container_from 10.213.0.3 || fail "the peer is cut with the container down and its filter empty"
# The machine's own services enabled under multi-user.target (a database, a
# collector) are not the test's to start: the reboot reaches that target, which
# the containment helper is enabled under, with only systemd's units and ours.
wants=$overlay_root/etc/systemd/system/multi-user.target.wants
[ -L "$wants/com.vek.contain.helper.service" ] || fail "the containment helper is not enabled at boot: $(ls "$wants")"
find "$wants" -mindepth 1 -maxdepth 1 ! -name 'com.vek.*' -exec rm -f {} +
say "booting the container again"
boot_container multi-user.target
[ "$(inside systemctl is-active multi-user.target)" = active ] || fail "the reboot did not reach multi-user.target"
inside test -e /run/vek-before-the-reboot && fail "the container's /run outlived its reboot"
isolation_back_without_a_client "the reboot"
units_healthy "after the reboot"

say "a removal with an isolation in force"
tables_are "isolated before the removal" "${isolation_tables[@]}"
run "dpkg -r" inside dpkg -r vek
expect_status 0 "dpkg -r"
for unit in com.vek.ear.helper.socket com.vek.ear.helper.service com.vek.contain.helper.socket com.vek.contain.helper.service; do
  [ "$(active "$unit")" != active ] || fail "$unit is still active after removal"
done
inside pgrep -f /usr/libexec/vek/ && fail "a helper still runs after removal"
# Nothing is left to end the isolation: its rules go with the helpers, its
# record stays for a reinstall.
tables_are "after the removal"
inside test -e /run/vek/pf-references.json && fail "the packet filter's references outlived the removal"
peer_reaches_container || fail "the peer cannot reach the container once the package is removed"
peer_reaches_container_from 10.213.0.3 || fail "the peer's other address cannot reach the container once the package is removed"
inside test -e "$state_dir/isolation.json" || fail "the removal lost the isolation's record"

say "a reinstall"
run "dpkg -i (after the removal)" inside dpkg -i /vek-test/new.deb
expect_status 0 "dpkg -i after the removal"
for helper in com.vek.ear.helper com.vek.contain.helper; do
  [ "$(inside systemctl is-enabled "$helper.socket")" = enabled ] || fail "$helper.socket is not enabled after a reinstall"
  [ "$(active "$helper.socket")" = active ] || fail "$helper.socket does not listen after a reinstall"
done
# The containment helper left enabled starts with the package, no client asking,
# and its first heartbeat puts the isolation on record back in force with a fresh
# reference; the capture helper waits for a client.
[ "$(inside systemctl is-enabled com.vek.contain.helper.service)" = enabled ] ||
  fail "the containment helper is not enabled at boot after a reinstall"
isolation_back_without_a_client "a reinstall"
run "user: vek-contain version (reinstalled)" as_user vek-contain version
expect_status 0 "vek-contain version after a reinstall"

say "a purge with the isolation in force"
run "dpkg -P" inside dpkg -P vek
expect_status 0 "dpkg -P"
left=$(inside sh -c 'find /etc/systemd /usr/lib/systemd /lib/systemd /run/systemd/system -name "com.vek.*" 2>/dev/null
  for f in /usr/libexec/vek /etc/vek /run/vek "/Library/Application Support/VEK" /Library/Logs/VEK; do
    [ -e "$f" ] && echo "$f"
  done
  getent group vek-client
  nft list tables | grep -i vek' || true)
[ -z "$left" ] || fail "left after purging: $left"
[ -z "$(inside systemctl list-unit-files --no-legend 'com.vek.*')" ] || fail "systemd still knows a unit"
peer_reaches_container || fail "the peer cannot reach the container after the purge"
peer_reaches_container_from 10.213.0.3 || fail "the peer's other address cannot reach the container after the purge"
echo "nothing left"
