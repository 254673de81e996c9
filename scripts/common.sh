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

# The build choices the caller set (scripts/build.sh lists them), as
# -D options; unset ones keep the folder's cached value or the default.
build_choices=()
[[ -n "${PREFER_DEBUG_INFO:-}" ]] && build_choices+=(-DPREFER_DEBUG_INFO="$PREFER_DEBUG_INFO")
[[ -n "${PREFER_LINKER:-}" ]] && build_choices+=(-DPREFER_LINKER="$PREFER_LINKER")

# The build folder: PREFER_BUILD_DIR, else build (build-asan with
# PREFER_SANITIZE=1, build-tsan with PREFER_TSAN=1, build-clang with
# PREFER_THREAD_SAFETY=1).
build_dir_default() {
  local dir="$repo_root/build"
  [[ "${PREFER_SANITIZE:-0}" == 1 ]] && dir="$repo_root/build-asan"
  [[ "${PREFER_TSAN:-0}" == 1 ]] && dir="$repo_root/build-tsan"
  [[ "${PREFER_THREAD_SAFETY:-0}" == 1 ]] && dir="$(clang_build_dir)"
  echo "${PREFER_BUILD_DIR:-$dir}"
}

# The libFuzzer targets of fuzz/.
fuzz_targets=(frame_handler_fuzz json_read_fuzz value_forms_fuzz coercions_fuzz
  bson_convert_fuzz rule_tables_fuzz config_yaml_fuzz config_toml_fuzz
  config_json_fuzz config_ini_fuzz config_xml_fuzz config_properties_fuzz
  config_detected_fuzz)

# The clang build folder (PREFER_FUZZ_BUILD_DIR, default build-clang), one
# configuration for the lock checking build and the fuzz targets: clang with
# -Wthread-safety on every file it compiles, the libraries instrumented for
# libFuzzer with ASan and UBSan, the tests configured (the lock checking
# build compiles some), the benchmarks not. The project's libraries are
# compiled once for both.
clang_build_dir() { echo "${PREFER_FUZZ_BUILD_DIR:-$repo_root/build-clang}"; }

# Configures the clang build in folder $1.
configure_clang_build() {
  local cc cxx launcher=()
  cc="$(command -v clang-14 || command -v clang || true)"
  cxx="$(command -v clang++-14 || command -v clang++ || true)"
  [[ -n "$cc" && -n "$cxx" ]] || { echo "the clang build (lock checking, fuzzing) needs clang (scripts/install-deps.sh installs clang-14)" >&2; return 1; }
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$repo_root" -B "$1" -G Ninja "${launcher[@]}" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DPREFER_FUZZ=ON -DPREFER_BUILD_TESTS=ON -DPREFER_BUILD_BENCH=OFF \
    -DPREFER_SANITIZE=OFF -DPREFER_TSAN=OFF "${build_choices[@]}" \
    -DPREFER_WERROR="$([[ "${PREFER_WERROR:-0}" == 1 ]] && echo ON || echo OFF)" >/dev/null
}

# Starts a test store with its state in $1 on port $2 (debug endpoint on $3,
# default the next port), stops it when the calling script exits (with every
# other store started this way), and sets store_uri to its connection string.
stores_to_stop=()
stop_stores() {
  local dir
  for dir in "${stores_to_stop[@]}"; do
    bash "$repo_root/scripts/test-store.sh" stop "$dir" || true
  done
}
start_store_until_exit() {
  local dir="$1"
  ((${#stores_to_stop[@]} > 0)) || trap stop_stores EXIT
  stores_to_stop+=("$dir")
  export PREFER_STORE_PORT="$2"
  PREFER_STORE_DEBUG_PORT="${3:-$(($2 + 1))}" \
    bash "$repo_root/scripts/test-store.sh" start "$dir"
  store_uri="$(bash "$repo_root/scripts/test-store.sh" uri "$dir")"
}
