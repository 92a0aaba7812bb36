# The clients' group of a build: the name its CMake setting VEK_CLIENT_GROUP gave
# and the programs were built with, which the build writes to BUILD_DIR/client-group,
# so that the install, the package and the helpers all go by that one setting.
# Sourced by the packaging scripts; `client_group_of BUILD_DIR` prints the name.
client_group_of() {
  local file="$1/client-group" name
  [ -r "$file" ] || { echo "$file missing: configure the build first" >&2; return 1; }
  name=$(head -n 1 "$file")
  [[ $name =~ ^[a-z_][a-z0-9_-]*$ ]] || { echo "$file: not a group name: $name" >&2; return 1; }
  printf '%s\n' "$name"
}
