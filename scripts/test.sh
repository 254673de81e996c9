#!/usr/bin/env bash
# Installs what is missing, builds, starts the test store and runs every test.
# Takes the same PREFER_* settings as scripts/build.sh; extra arguments go to
# ctest (for example -R store to run some tests only).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

bash "$here/install-deps.sh"
bash "$here/build.sh"

sanitize="${PREFER_SANITIZE:-0}"
default_dir="$repo_root/build"
[[ "$sanitize" == 1 ]] && default_dir="$repo_root/build-asan"
build_dir="${PREFER_BUILD_DIR:-$default_dir}"

store_dir="$build_dir/test-store"
export PREFER_STORE_PORT="${PREFER_STORE_PORT:-27117}"
bash "$here/test-store.sh" start "$store_dir"
trap 'bash "$here/test-store.sh" stop "$store_dir"' EXIT
export PREFER_TEST_STORE_URI
PREFER_TEST_STORE_URI="$(bash "$here/test-store.sh" uri "$store_dir")"

cd "$build_dir"
ctest --output-on-failure "$@"
