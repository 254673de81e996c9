# Shared settings of the project's scripts; sourced, not run.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FERRETDB_VERSION="v1.24.2"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/prefer-node"
FERRETDB_DIR="$cache_root/ferretdb-$FERRETDB_VERSION"
FERRETDB_BIN="$FERRETDB_DIR/ferretdb"

# ccache (installed by install-deps.sh) keys its cache on paths relative to the
# checkout, so a fresh clone in another folder, as CI makes, reuses what an
# earlier build of the same sources compiled.
export CCACHE_BASEDIR="$repo_root"
export CCACHE_NOHASHDIR=true
# Room for the five build kinds of CI (plain, sanitizers, lock checking, fuzz).
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# The machine's own Go toolchain, where it has one outside the PATH, is newer
# than Debian's and builds the test store.
if ! command -v go >/dev/null 2>&1 && [[ -x /usr/local/go/bin/go ]]; then
  export PATH="$PATH:/usr/local/go/bin"
fi

# The build folder: PREFER_BUILD_DIR, else build (build-asan with
# PREFER_SANITIZE=1, build-tsan with PREFER_TSAN=1, build-tsa with
# PREFER_THREAD_SAFETY=1).
build_dir_default() {
  local dir="$repo_root/build"
  [[ "${PREFER_SANITIZE:-0}" == 1 ]] && dir="$repo_root/build-asan"
  [[ "${PREFER_TSAN:-0}" == 1 ]] && dir="$repo_root/build-tsan"
  [[ "${PREFER_THREAD_SAFETY:-0}" == 1 ]] && dir="$repo_root/build-tsa"
  echo "${PREFER_BUILD_DIR:-$dir}"
}

# Starts the test store with its state in $1 on port $2, stops it when the
# calling script exits, and sets store_uri to its connection string.
start_store_until_exit() {
  local dir="$1"
  export PREFER_STORE_PORT="$2"
  bash "$repo_root/scripts/test-store.sh" start "$dir"
  # shellcheck disable=SC2064 # the folder is fixed now, on purpose
  trap "bash '$repo_root/scripts/test-store.sh' stop '$dir'" EXIT
  store_uri="$(bash "$repo_root/scripts/test-store.sh" uri "$dir")"
}
