#!/usr/bin/env bash
# Installs the two helpers from a build into DESTDIR (default: the system): the
# programs and the command-line client, their service units, the administrator
# and log folders and an empty code-identity registry. An existing registry is
# kept: it is the administrator's.
# Usage: packaging/install.sh BUILD_DIR   (as root; DESTDIR=/some/tree to stage)
set -euo pipefail
build=${1:?usage: packaging/install.sh BUILD_DIR}
destdir=${DESTDIR:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/client_group.sh"
client_group=$(client_group_of "$build")

DESTDIR="$destdir" cmake --install "$build" --prefix /usr >/dev/null
install -d -m 0755 -o root -g root "$destdir/usr/lib/systemd/system"
install -m 0644 -o root -g root "$here"/systemd/*.socket "$here"/systemd/*.service "$destdir/usr/lib/systemd/system/"
# The application's copy of the capture helper's units, from which
# `vek-ear-monitor --register` installs them again.
install -d -m 0755 -o root -g root "$destdir/usr/share/vek/systemd"
install -m 0644 -o root -g root "$here"/systemd/com.vek.ear.helper.socket "$here"/systemd/com.vek.ear.helper.service \
  "$destdir/usr/share/vek/systemd/"
# The client programs run set-group-id to a group of their own, which nobody has
# as their primary group: started so, the loader ignores LD_PRELOAD, LD_AUDIT and
# the like (secure execution) and the process is not dumpable, so its user cannot
# attach a debugger. Only then does a client registered as hardened code count as
# its code (channel/WIRE.md, "Who may talk"). Mode 2750: only root and the
# group's members may run them, the same users the helpers serve.
if [ -n "$destdir" ]; then
  install -d -m 0755 -o root -g root "$destdir/etc"
  touch "$destdir/etc/group" "$destdir/etc/gshadow"
  grep -q "^$client_group:" "$destdir/etc/group" || groupadd --system --prefix "$destdir" "$client_group"
  client_gid=$(awk -F: -v g="$client_group" '$1 == g { print $3 }' "$destdir/etc/group")
else
  getent group "$client_group" >/dev/null || groupadd --system "$client_group"
  client_gid=$(getent group "$client_group" | cut -d: -f3)
fi
for client in vek-contain vek-ear-monitor; do
  chown "root:$client_gid" "$destdir/usr/bin/$client"
  chmod 2750 "$destdir/usr/bin/$client"
done
install -d -m 0755 -o root -g root "$destdir/etc/vek" "$destdir/Library/Application Support/VEK" "$destdir/Library/Logs/VEK"
# The audit log's rotation; an administrator's edit of it is kept.
install -d -m 0755 -o root -g root "$destdir/etc/logrotate.d"
[ -e "$destdir/etc/logrotate.d/vek" ] || install -m 0644 -o root -g root "$here/logrotate/vek" "$destdir/etc/logrotate.d/vek"
# The monitor service's settings; an administrator's edit is kept.
[ -e "$destdir/etc/vek/ear-monitor.conf" ] ||
  install -m 0644 -o root -g root "$here/etc/ear-monitor.conf" "$destdir/etc/vek/ear-monitor.conf"
registry="$destdir/etc/vek/code-identity.json"
if [ ! -e "$registry" ]; then
  printf '{"version":1,"executables":[]}\n' >"$registry.new"
  chown root:root "$registry.new"
  chmod 0644 "$registry.new"
  mv "$registry.new" "$registry"
fi
