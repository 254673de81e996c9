#!/usr/bin/env bash
# Installs what is missing, builds, starts the test stores and runs every test,
# side by side: PREFER_TEST_JOBS_PER_CORE (default 2) at once per core the
# machine has, unless the arguments say otherwise (-j N, --parallel N) or
# CTEST_PARALLEL_LEVEL does. Takes the same PREFER_* settings as
# scripts/build.sh; extra arguments go to ctest (for example -R store to run
# some tests only).
#   PREFER_STORE_PORT          port of the shared test store (default 27117)
#   PREFER_STORE_DEBUG_PORT    its debug endpoint (default the next port)
#   PREFER_PRIVATE_STORE_PORT  port of the private store (default the shared
#                              port + 2), for the tests that stop, kill or
#                              freeze the store or write its fixed databases
#   PREFER_PRIVATE_STORE_DEBUG_PORT  its debug endpoint (default the next port)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

bash "$here/install-deps.sh"
bash "$here/build.sh"

build_dir="$(build_dir_default)"
port="${PREFER_STORE_PORT:-27117}"
private_port="${PREFER_PRIVATE_STORE_PORT:-$((port + 2))}"
# The private store: only the tests marked in tests/CMakeLists.txt use it, one
# at a time (RESOURCE_LOCK private_store), so its outages touch no other test.
start_store_until_exit "$build_dir/test-store-private" "$private_port" \
  "${PREFER_PRIVATE_STORE_DEBUG_PORT:-$((private_port + 1))}"
export PREFER_PRIVATE_STORE_URI="$store_uri"
export PREFER_PRIVATE_STORE_DIR="$build_dir/test-store-private"
start_store_until_exit "$build_dir/test-store" "$port" \
  "${PREFER_STORE_DEBUG_PORT:-$((port + 1))}"
export PREFER_TEST_STORE_URI="$store_uri"
# The shared store's folder is not exported: no test may stop it while others
# use it.
unset PREFER_TEST_STORE_DIR
# FreePort() never hands out the stores' ports: a test's listener must not
# take the private store's port while a fault test has it down.
export PREFER_RESERVED_PORTS="$(cat "$build_dir/test-store/port" "$build_dir/test-store/debug_port" \
  "$build_dir/test-store-private/port" "$build_dir/test-store-private/debug_port" | tr '\n' ' ')"

cd "$build_dir"

# Tests at once: PREFER_TEST_JOBS_PER_CORE (default 2) per core, unless the
# caller chose (an argument, or CTEST_PARALLEL_LEVEL). Much of a test's time
# is waiting (on the store, the node's retry pauses, its readiness polls, the
# next node's replies): on 2 cores the plain suite ran in 296 s at two tests
# per core, while its tests' times add up to 1,123 s, so one per core could
# not take less than 560 s. Tests keep apart by their own databases, folders
# and ports (tests/CMakeLists.txt), so the count is only a matter of load.
per_core="${PREFER_TEST_JOBS_PER_CORE:-2}"
jobs=(-j "$(($(nproc) * per_core))")
[[ -n "${CTEST_PARALLEL_LEVEL:-}" ]] && jobs=()
for arg in "$@"; do
  case "$arg" in
    -j* | --parallel*) jobs=() ;;
  esac
done

# ThreadSanitizer build: reports of every process (tests and the node binaries
# they start) go to files; any report fails the run, also one from a process
# whose test passed.
if [[ "${PREFER_TSAN:-0}" == 1 ]]; then
  reports="$build_dir/tsan-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="suppressions=$repo_root/tsan.supp log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  status=0
  ctest --output-on-failure "${jobs[@]}" "$@" || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report* >&2
    echo "ThreadSanitizer reported races (files in $reports)" >&2
    exit 1
  fi
  exit "$status"
fi

ctest --output-on-failure "${jobs[@]}" "$@"
