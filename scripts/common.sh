# Shared settings of the project's scripts; sourced, not run.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FERRETDB_VERSION="v1.24.2"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/prefer-node"
FERRETDB_DIR="$cache_root/ferretdb-$FERRETDB_VERSION"
FERRETDB_BIN="$FERRETDB_DIR/ferretdb"

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}
