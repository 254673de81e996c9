#!/usr/bin/env bash
# Installs what is missing, builds, starts the test store and runs every test.
# Takes the same PREFER_* settings as scripts/build.sh; extra arguments go to
# ctest (for example -R store to run some tests only).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

bash "$here/install-deps.sh"
bash "$here/build.sh"

build_dir="$(build_dir_default)"
start_store_until_exit "$build_dir/test-store" "${PREFER_STORE_PORT:-27117}"
export PREFER_TEST_STORE_URI="$store_uri"
# The store's folder, for the tests that stop, kill and restart it.
export PREFER_TEST_STORE_DIR="$build_dir/test-store"

cd "$build_dir"
ctest --output-on-failure "$@"
