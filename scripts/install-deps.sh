#!/usr/bin/env bash
# Installs what the node needs to build, test and run: Debian packages for the
# toolchain and libraries, and the FerretDB test store built with the Go
# toolchain into a cache folder outside the repository. Safe to run again: it
# only installs what is missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/common.sh
source "$here/common.sh"

packages=(
  build-essential cmake ninja-build pkg-config
  libmongoc-dev libbson-dev
  libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev libinih-dev libpugixml-dev
  zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-stacktrace-dev
  libcpp-httplib-dev python3-prometheus-client
  # TLS of the endpoint (through cpp-httplib's OpenSSL build) and of the
  # store files' checks; bcrypt of the endpoint's users; openssl makes the
  # tests' certificates.
  libssl-dev libcrypt-dev openssl
  prometheus-cpp-dev
  prometheus
  libcli11-dev
  libsqlite3-dev
  clang-14 libclang-rt-14-dev
  curl
  ccache
  # The linker of every build (CMakeLists.txt picks it up): links the test
  # executables in a fraction of the default's time.
  mold
  # systemd-analyze verify/security of the unit in scripts/package.sh; file
  # tells a stripped executable there.
  systemd file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test store: a MongoDB-wire-compatible server on SQLite. Built from the
# module's source with the Go toolchain; the source carries no version stamp,
# and the server refuses to start without one, so the stamp is written into a
# private copy of the source before building.
if [[ ! -x "$FERRETDB_BIN" ]]; then
  # Debian's Go (1.19) is too old for it; the machine's own toolchain builds it.
  command -v go >/dev/null 2>&1 || {
    echo "building the test store needs Go 1.24 or newer on the PATH (or in /usr/local/go)" >&2
    exit 1
  }
  echo "building FerretDB $FERRETDB_VERSION into $FERRETDB_DIR"
  mkdir -p "$FERRETDB_DIR"
  src_dir="$(go mod download -json "github.com/FerretDB/FerretDB@$FERRETDB_VERSION" |
    sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
  [[ -d "$src_dir" ]] || { echo "FerretDB source not found after download" >&2; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp -r "$src_dir" "$work/src"
  chmod -R u+w "$work/src"
  echo "$FERRETDB_VERSION" >"$work/src/build/version/version.txt"
  (cd "$work/src" && go build -buildvcs=false -o "$FERRETDB_BIN.tmp" ./cmd/ferretdb)
  mv "$FERRETDB_BIN.tmp" "$FERRETDB_BIN"
fi
