#!/usr/bin/env bash
# The Debian package installed, removed and purged with dpkg for real, in a private
# view of this machine (an overlay of its root in a mount namespace of its own, and a
# network namespace, whose packet filter the removal clears), so the host's own
# files, package database and rules are never touched: what lands where,
# the registry kept as the administrator's, and nothing left after purging.
# Needs root; exits 77 (skip) otherwise.
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/client_group.sh"
client_group=$(client_group_of "$build")
if [ "$(id -u)" -ne 0 ]; then echo "skipped: installing a package needs root"; exit 77; fi
command -v dpkg-deb >/dev/null || { echo "skipped: no dpkg-deb"; exit 77; }

work=$(mktemp -d /tmp/vek-package-test.XXXXXX)
trap 'umount -R "$work/changes" 2>/dev/null || true; rm -rf "$work"' EXIT
package=$("$here/make_package.sh" "$build" "$work/out")

info=$(dpkg-deb --info "$package")
for field in "Package: vek" "Depends: .*libstdc++6" "Depends: .*nftables"; do
  grep -q "$field" <<<"$info" || { echo "FAIL: control has no '$field':"; echo "$info"; exit 1; }
done
listing=$(dpkg-deb --contents "$package")
for path in ./usr/libexec/vek/com.vek.ear.helper ./usr/libexec/vek/com.vek.contain.helper ./usr/bin/vek-contain \
  ./usr/bin/vek-codesign ./usr/bin/vek-ear-monitor ./usr/sbin/vek-pfctl ./usr/lib/systemd/system/com.vek.contain.helper.socket \
  ./etc/vek/code-identity.json ./etc/vek/ear-monitor.conf ./usr/lib/systemd/system/vek-ear-monitor.service; do
  grep -q " $path\$" <<<"$listing" || { echo "FAIL: the package lacks $path"; exit 1; }
done
# The machine's account files are never the package's.
if grep -Eq ' \./etc/(group|gshadow|passwd|shadow)' <<<"$listing"; then echo "FAIL: the package carries account files"; exit 1; fi
# Owned by root whoever built it.
if grep -v ' root/root ' <<<"$listing" | grep -q .; then echo "FAIL: files not owned by root:"; grep -v ' root/root ' <<<"$listing"; exit 1; fi

# The steps run inside the private view, given the clients' group; each prints
# what it finds, checked below.
cp "$package" "$work/vek.deb"
cat >"$work/inside.sh" <<'EOF'
set -eu
group=$1
fail() { echo "FAIL: $*"; exit 1; }
dpkg -i /vek.deb >/dev/null 2>&1 || { dpkg -i /vek.deb; fail "dpkg -i"; }
[ "$(dpkg-query -W -f='${Status}' vek)" = "install ok installed" ] || fail "not installed"
for f in /usr/libexec/vek/com.vek.ear.helper /usr/libexec/vek/com.vek.contain.helper /usr/bin/vek-codesign; do
  [ "$(stat -c '%a %U:%G' "$f")" = "755 root:root" ] || fail "$f is $(stat -c '%a %U:%G' "$f")"
done
# The clients run set-group-id to their own group, made on this machine.
for f in /usr/bin/vek-contain /usr/bin/vek-ear-monitor; do
  [ "$(stat -c '%a %U:%G' "$f")" = "2750 root:$group" ] || fail "$f is $(stat -c '%a %U:%G' "$f")"
done
[ "$(cat /etc/vek/code-identity.json)" = '{"version":1,"executables":[]}' ] || fail "the registry is not empty"
/usr/bin/vek-codesign --help >/dev/null 2>&1 || /usr/bin/vek-codesign help >/dev/null 2>&1 || fail "vek-codesign does not run"

# The administrator's registry survives removal; purging takes it and everything else.
echo '{"version":1,"executables":[],"mine":1}' >/etc/vek/code-identity.json
dpkg -r vek >/dev/null 2>&1 || fail "dpkg -r"
[ ! -e /usr/libexec/vek/com.vek.contain.helper ] || fail "a helper is left after removal"
grep -q mine /etc/vek/code-identity.json || fail "removal lost the administrator's registry"
mkdir -p /Library/Logs/VEK && echo log >/Library/Logs/VEK/contain.log
dpkg -P vek >/dev/null 2>&1 || fail "dpkg -P"
getent group "$group" >/dev/null && fail "the clients' group is left after purging"
dpkg-query -W vek >/dev/null 2>&1 && [ "$(dpkg-query -W -f='${Status}' vek)" != "unknown ok not-installed" ] &&
  fail "still known to dpkg: $(dpkg-query -W -f='${Status}' vek)"
echo inside-ok
EOF

mkdir -p "$work/changes"
mount -t tmpfs tmpfs "$work/changes"
mkdir -p "$work/changes/upper" "$work/changes/work" "$work/changes/root"
said=$(unshare -m -n --propagation private /bin/sh -c "
  mount -t overlay overlay -o lowerdir=/,upperdir=$work/changes/upper,workdir=$work/changes/work $work/changes/root &&
  for d in proc dev; do mount --rbind /\$d $work/changes/root/\$d; done &&
  cp $work/vek.deb $work/inside.sh $work/changes/root/ &&
  chroot $work/changes/root /bin/sh /inside.sh $client_group" 2>&1) || { echo "$said"; exit 1; }
grep -q inside-ok <<<"$said" || { echo "FAIL: $said"; exit 1; }

# Whatever the package changed outside dpkg's own records is gone after purging:
# every file the view holds anew differs from none of this machine's (the group
# files are written back whole, with their backups beside them).
left=$(cd "$work/changes/upper" && find . -mindepth 1 \( -type f -o -type l \) \
  ! -path './var/lib/dpkg/*' ! -path './var/log/*' ! -path './var/cache/*' ! -path './vek.deb' ! -path './inside.sh' \
  ! -path './etc/ld.so.cache' ! -path './etc/group-' ! -path './etc/gshadow-' -print |
  while read -r f; do cmp -s "$f" "/$f" || echo "$f"; done)
[ -z "$left" ] || { echo "FAIL: left behind after purging:"; echo "$left"; exit 1; }
echo "package ok: $(basename "$package")"
