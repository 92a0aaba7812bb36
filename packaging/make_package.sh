#!/usr/bin/env bash
# Builds the Debian package `vek` from a release build: the two helpers, their
# service units, the command-line tools and an empty code-identity registry, the
# install that packaging/install.sh makes, owned by root whoever builds it.
# Usage: packaging/make_package.sh BUILD_DIR OUT_DIR   (prints the package's path)
set -euo pipefail
build=${1:?usage: make_package.sh BUILD_DIR OUT_DIR}
out=${2:?usage: make_package.sh BUILD_DIR OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/client_group.sh"
client_group=$(client_group_of "$build")
version=${VEK_VERSION:-0.1.0}
arch=$(dpkg --print-architecture)

stage=$(mktemp -d /tmp/vek-package.XXXXXX)
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT
if [ "$(id -u)" -ne 0 ]; then
  echo "building the package needs root: the install sets owners and modes as they will be" >&2
  exit 1
fi
DESTDIR=$stage "$here/install.sh" "$build"
# The clients' group belongs to the machine the package lands on: the install made
# it in the staged /etc, which a package must never carry. The maintainer scripts
# make it there and give the clients their group and set-group-id bit through
# dpkg's own overrides, which upgrades keep.
clients=$(cd "$stage" && find . -type f -perm -2000 | sed 's/^\.//' | sort)
for client in $clients; do chmod 0750 "$stage$client"; done
rm -f "$stage"/etc/group* "$stage"/etc/gshadow* "$stage"/etc/passwd* "$stage"/etc/shadow*

# The Debian packages of the libraries the programs name themselves (not those
# libraries' own dependencies), found through the dynamic loader rather than listed
# by hand, so that a new dependency cannot be missed.
depends() {
  local program
  find "$stage/usr" -type f -perm -u+x | while read -r program; do
    local needed
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    ldd "$program" | awk -v needed=" $(echo $needed) " '$2 == "=>" && index(needed, " " $1 " ") { print $3 }'
  done | sort -u | while read -r lib; do
    dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib"
  done | cut -d: -f1 | sort -u | paste -sd, | sed 's/,/, /g'
}
deps=$(depends)
# vek-pfctl keeps its rules in nftables.
deps="${deps:+$deps, }nftables"

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: vek
Version: $version
Architecture: $arch
Maintainer: VEK <vek@localhost>
Installed-Size: $size
Depends: $deps
Recommends: systemd, logrotate
Section: net
Priority: optional
Description: network-security helpers for small and industrial networks
 The capture relay helper, run by systemd on demand, and the containment
 helper, run at boot and on demand, with their command-line tools and an
 empty code-identity registry.
EOF
# The registry is the administrator's: dpkg keeps an edited one on upgrade and removal.
printf '%s\n' /etc/vek/code-identity.json /etc/vek/ear-monitor.conf /etc/logrotate.d/vek >"$stage/DEBIAN/conffiles"

cat >"$stage/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  getent group $client_group >/dev/null || groupadd --system $client_group
  for client in $(echo $clients); do
    # Earlier versions let everyone run the clients (2755); only root and the
    # group's members may now. An administrator's own override stays.
    if [ "\$(dpkg-statoverride --list "\$client")" = "root $client_group 2755 \$client" ]; then
      dpkg-statoverride --remove "\$client"
    fi
    dpkg-statoverride --list "\$client" >/dev/null || dpkg-statoverride --update --add root $client_group 2750 "\$client"
  done
  if [ -d /run/systemd/system ]; then
    systemctl daemon-reload || true
    # The containment helper's socket enabled means its service at boot too (the
    # socket's Also=), also where an older package enabled the socket alone.
    if systemctl is-enabled --quiet com.vek.contain.helper.socket 2>/dev/null; then
      systemctl enable --quiet com.vek.contain.helper.service || true
    fi
    # Sockets an administrator enabled listen again: a removal stopped them and
    # kept their links, and a reinstall must not wait for the next boot.
    for socket in com.vek.ear.helper.socket com.vek.contain.helper.socket; do
      if systemctl is-enabled --quiet "\$socket" 2>/dev/null; then systemctl start "\$socket" || true; fi
    done
    # An upgrade: helpers that run go on with the new code, their sockets untouched.
    if [ -n "\$2" ]; then systemctl try-restart com.vek.ear.helper.service com.vek.contain.helper.service || true; fi
    # The enabled containment helper runs with no client asking, as after a boot:
    # a removal's packet-filter tables are gone, and the containment on record
    # must not wait for a client to be back in force.
    if systemctl is-enabled --quiet com.vek.contain.helper.service 2>/dev/null; then
      systemctl start com.vek.contain.helper.service || true
    fi
  fi
fi
exit 0
EOF
cat >"$stage/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
# A helper left running would go on serving from a deleted program. An upgrade
# leaves them serving: the new package's postinst restarts them onto its code.
case "$1" in
  remove|deconfigure)
    if [ -d /run/systemd/system ]; then
      systemctl stop vek-ear-monitor.service 2>/dev/null || true
      for unit in com.vek.ear.helper com.vek.contain.helper; do
        systemctl stop "$unit.socket" "$unit.service" 2>/dev/null || true
      done
    fi
    ;;
esac
exit 0
EOF
cat >"$stage/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload || true
fi
# The helpers are stopped, and with them the heartbeats that end a containment:
# its packet-filter tables would block for good. Its state stays on removal, so
# the helper of a reinstall puts it back in force as it starts.
case "$1" in
  remove|purge)
    if command -v nft >/dev/null 2>&1; then
      nft list tables 2>/dev/null | while read -r _ family table; do
        case "$family $table" in
          "inet vek_"* | "netdev vek_"*) nft delete table "$family" "$table" || true ;;
        esac
      done
    fi
    rm -f /run/vek/pf-references.json
    ;;
esac
# Purging also removes what the helpers wrote (their state, logs and audit log),
# the clients' overrides and their group.
if [ "$1" = purge ]; then
  # What systemctl cannot disable once the units are gone: the enablement links
  # (the sockets', the containment helper's at boot), and the units
  # `vek-ear-monitor --register` copied for the administrator.
  for unit in com.vek.ear.helper.socket com.vek.ear.helper.service com.vek.contain.helper.socket \
    com.vek.contain.helper.service vek-ear-monitor.service; do
    find /etc/systemd/system -name "$unit" \( -type l -o -type f \) -delete 2>/dev/null || true
  done
  if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
  for client in CLIENTS; do
    dpkg-statoverride --list "$client" >/dev/null && dpkg-statoverride --remove "$client"
  done
  getent group CLIENT_GROUP >/dev/null && groupdel CLIENT_GROUP
  rm -rf "/Library/Application Support/VEK" /Library/Logs/VEK /run/vek
  rmdir --ignore-fail-on-non-empty /etc/vek "/Library/Application Support" /Library/Logs /Library 2>/dev/null || true
fi
exit 0
EOF
sed -i "s|CLIENTS|$(echo $clients)|; s|CLIENT_GROUP|$client_group|g" "$stage/DEBIAN/postrm"
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"

mkdir -p "$out"
package="$out/vek_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$stage" "$package" >/dev/null
echo "$package"
