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

# ThreadSanitizer build: reports of every process (tests and the node binaries
# they start) go to files; any report fails the run, also one from a process
# whose test passed.
if [[ "${PREFER_TSAN:-0}" == 1 ]]; then
  reports="$build_dir/tsan-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="suppressions=$repo_root/tsan.supp log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  status=0
  ctest --output-on-failure "$@" || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report* >&2
    echo "ThreadSanitizer reported races (files in $reports)" >&2
    exit 1
  fi
  exit "$status"
fi

ctest --output-on-failure "$@"
