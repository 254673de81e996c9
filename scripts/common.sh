# Shared settings of the project's scripts; sourced, not run.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FERRETDB_VERSION="v1.24.2"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/prefer-node"
FERRETDB_DIR="$cache_root/ferretdb-$FERRETDB_VERSION"
FERRETDB_BIN="$FERRETDB_DIR/ferretdb"

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# The machine's own Go toolchain, where it has one outside the PATH, is newer
# than Debian's and builds the test store.
if ! command -v go >/dev/null 2>&1 && [[ -x /usr/local/go/bin/go ]]; then
  export PATH="$PATH:/usr/local/go/bin"
fi
