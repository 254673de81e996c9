#!/usr/bin/env bash
# The node's main job on the local test store: installs and builds what is
# missing, starts the store, loads the sample data set, runs the node on the
# sample range as the chain would, and prints a summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

bash "$here/install-deps.sh"
build_dir="${PREFER_BUILD_DIR:-$repo_root/build}"
PREFER_BUILD_DIR="$build_dir" bash "$here/build.sh" prefer-node prefer-sample >/dev/null

store_dir="$build_dir/run-store"
export PREFER_STORE_PORT="${PREFER_RUN_STORE_PORT:-27127}"
bash "$here/test-store.sh" start "$store_dir"
trap 'bash "$here/test-store.sh" stop "$store_dir"' EXIT

"$build_dir/prefer-sample" \
  --node "$build_dir/prefer-node" \
  --data "$repo_root/data/sample" \
  --workdir "$build_dir/sample-run" \
  --store "$(bash "$here/test-store.sh" uri "$store_dir")"
