#!/usr/bin/env bash
# Runs the batch benchmark: ranges of the given sizes (default 100 and 1000; the test store scans whole collections for the group lookups, so time grows with the square of the size)
# through a real node on the local test store, each range twice on the same data: in the designed store
# mode and with storeBatching, side by side, with a check that both left the same stored state.
# PREFER_BENCH_POOLS=SCORING,PREFER sets the pool sizes (default 1,1); PREFER_BENCH_SET_ONLY=1 runs the set mode
# (storeBatching) alone, for sizes the designed mode would take hours over. Exits 1 when the states differ.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

bash "$here/install-deps.sh"
build_dir="$(build_dir_default)"
PREFER_BUILD_DIR="$build_dir" bash "$here/build.sh" prefer-node batch-bench >/dev/null
store_dir="$build_dir/bench-store"
start_store_until_exit "$store_dir" "${PREFER_BENCH_STORE_PORT:-27137}"

sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(100 1000)
"$build_dir/batch-bench" --node "$build_dir/prefer-node" --store "$store_uri" \
  --store-pid "$(cat "$store_dir/ferretdb.pid")" --debug-port $((PREFER_STORE_PORT + 1)) \
  --workdir "$build_dir/bench-run" --pools "${PREFER_BENCH_POOLS:-1,1}" \
  $([[ "${PREFER_BENCH_SET_ONLY:-0}" == 1 ]] && echo --set-only) "${sizes[@]}"
