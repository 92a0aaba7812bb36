#!/usr/bin/env bash
# Installs the capture relay helper from a build into DESTDIR (default: the
# system): the program, its service units, the administrator folder and an empty
# code-identity registry. An existing registry is kept: it is the administrator's.
# Usage: packaging/install.sh BUILD_DIR   (as root; DESTDIR=/some/tree to stage)
set -euo pipefail
build=${1:?usage: packaging/install.sh BUILD_DIR}
destdir=${DESTDIR:-}
here=$(cd "$(dirname "$0")" && pwd)

DESTDIR="$destdir" cmake --install "$build" --prefix /usr >/dev/null
# The application's copy of the units, from which `vek-ear-monitor --register`
# installs them again, and the installed ones.
for units in "$destdir/usr/share/vek/systemd" "$destdir/usr/lib/systemd/system"; do
  install -d -m 0755 -o root -g root "$units"
  install -m 0644 -o root -g root "$here"/systemd/com.vek.ear.helper.socket "$here"/systemd/com.vek.ear.helper.service \
    "$units/"
done
install -d -m 0755 -o root -g root "$destdir/etc/vek" "$destdir/Library/Application Support/VEK"
registry="$destdir/etc/vek/code-identity.json"
if [ ! -e "$registry" ]; then
  printf '{"version":1,"executables":[]}\n' >"$registry.new"
  chown root:root "$registry.new"
  chmod 0644 "$registry.new"
  mv "$registry.new" "$registry"
fi
