#!/usr/bin/env bash
# The install into a staging tree: what lands where, with which owner and mode, an
# administrator's registry kept on a second install, and the service units as
# systemd reads them (no warning at all). Needs root; exits 77 (skip) otherwise.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/client_group.sh"
client_group=$(client_group_of "$build")
if [ "$(id -u)" -ne 0 ]; then echo "skipped: installing needs root"; exit 77; fi
stage=$(mktemp -d /tmp/vek-install.XXXXXX)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage "$here/install.sh" "$build"
expect() {  # path mode owner
  [ -e "$stage$1" ] || fail "$1 missing"
  [ "$(stat -c '%a %U:%G' "$stage$1")" = "$2 $3" ] || fail "$1 is $(stat -c '%a %U:%G' "$stage$1"), not $2 $3"
}
expect /usr/libexec/vek/com.vek.ear.helper 755 root:root
expect /usr/libexec/vek/com.vek.contain.helper 755 root:root
expect /usr/sbin/vek-pfctl 755 root:root
# The client runs set-group-id to its own group, created in the staged tree.
client_gid=$(awk -F: -v g="$client_group" '$1 == g { print $3 }' "$stage/etc/group")
[ -n "$client_gid" ] || fail "no $client_group group"
for client in vek-contain vek-ear-monitor; do
  [ "$(stat -c '%a %U:%g' "$stage/usr/bin/$client")" = "2750 root:$client_gid" ] ||
    fail "/usr/bin/$client is $(stat -c '%a %U:%g' "$stage/usr/bin/$client"), not 2750 root:$client_gid"
done
for unit in com.vek.ear.helper.socket com.vek.ear.helper.service com.vek.contain.helper.socket com.vek.contain.helper.service \
  vek-ear-monitor.service; do
  expect /usr/lib/systemd/system/$unit 644 root:root
done
expect /usr/share/vek/systemd/com.vek.ear.helper.socket 644 root:root
expect /usr/share/vek/systemd/com.vek.ear.helper.service 644 root:root
expect /etc/vek 755 root:root
expect /etc/vek/code-identity.json 644 root:root
expect /etc/vek/ear-monitor.conf 644 root:root
expect "/Library/Application Support/VEK" 755 root:root
expect /Library/Logs/VEK 755 root:root
[ "$(cat "$stage/etc/vek/code-identity.json")" = '{"version":1,"executables":[]}' ] || fail "the registry is not empty"
# The audit log's rotation, as logrotate reads it: the log, compressed, a year.
expect /etc/logrotate.d/vek 644 root:root
rotation=$(logrotate --debug --state "$stage/logrotate.state" "$stage/etc/logrotate.d/vek" 2>&1) ||
  fail "logrotate refuses the rule: $rotation"
echo "$rotation" | grep -Eq 'rotating pattern: /Library/Logs/VEK/contain.log +weekly' || fail "logrotate read: $rotation"
echo "$rotation" | grep -q '53 rotations' || fail "logrotate read: $rotation"

echo '{"version":1,"executables":[],"mine":1}' >"$stage/etc/vek/code-identity.json"
DESTDIR=$stage "$here/install.sh" "$build"
grep -q mine "$stage/etc/vek/code-identity.json" || fail "a second install replaced the administrator's registry"

# systemd resolves the units' dependencies inside the root it is given.
cp -rn /usr/lib/systemd/system/. "$stage/usr/lib/systemd/system/"
units=("$stage"/usr/lib/systemd/system/com.vek.*.socket "$stage"/usr/lib/systemd/system/com.vek.*.service
  "$stage"/usr/lib/systemd/system/vek-ear-monitor.service)
said=$(systemd-analyze verify --root="$stage" "${units[@]}" 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"
echo "install ok"
