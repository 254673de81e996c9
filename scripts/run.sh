#!/usr/bin/env bash
# The node's main job on the local test store: installs and builds what is
# missing, starts the store, loads the sample data set, runs the node on the
# sample range as the chain would, and prints a summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

bash "$here/install-deps.sh"
build_dir="$(build_dir_default)"
PREFER_BUILD_DIR="$build_dir" bash "$here/build.sh" prefer-node prefer-ctl prefer-sample >/dev/null
start_store_until_exit "$build_dir/run-store" "${PREFER_RUN_STORE_PORT:-${PREFER_STORE_PORT:-27127}}"

"$build_dir/prefer-sample" \
  --node "$build_dir/prefer-node" \
  --data "$repo_root/data/sample" \
  --workdir "$build_dir/sample-run" \
  --store "$store_uri"
