#!/usr/bin/env bash
# Runs the batch benchmark: ranges of the given sizes (default 100 and 1000; the test store scans whole collections for the group lookups, so time grows with the square of the size)
# through a real node on the local test store, each range twice on the same data: in the designed store
# mode and with storeBatching, side by side, with a check that both left the same stored state.
#
#   bench-batch.sh [--rules light|realistic|FILE] [--log outside|inside] [--node BIN] [SIZE...]
#
# --rules: the rule file (default light: bench/rules/light.yaml; realistic: the one scoring_bench scores with).
# --log: outside (default) puts the node's log in a folder of its own, as the package does; inside puts it
# in the configuration's folder. --node: another node binary to measure (an older build, say).
# The node's CPU per record is printed beside scoring_bench's time per record for the same rule file.
# PREFER_BENCH_POOLS=SCORING,PREFER sets the pool sizes (default 1,1); PREFER_BENCH_SET_ONLY=1 runs the set mode
# (storeBatching) alone, for sizes the designed mode would take hours over. The store listens on
# PREFER_BENCH_STORE_PORT, else PREFER_STORE_PORT, else 27137. Exits 1 when the states differ.
# Node CPU is the node process's CPU clock (user + system, all threads, ended ones included), read in nanoseconds,
# and split by thread name at the end. On a busy machine, repeat and compare.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

rules=light
log=outside
node_bin=""
sizes=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rules) rules="$2"; shift 2 ;;
    --log) log="$2"; shift 2 ;;
    --node) node_bin="$2"; shift 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
case "$rules" in
  light|realistic) rules="$repo_root/bench/rules/$rules.yaml" ;;
esac
[[ -f "$rules" ]] || { echo "bench-batch.sh: no rule file $rules" >&2; exit 2; }
rules="$(cd "$(dirname "$rules")" && pwd)/$(basename "$rules")"
[[ ${#sizes[@]} -gt 0 ]] || sizes=(100 1000)

bash "$here/install-deps.sh"
build_dir="$(build_dir_default)"
PREFER_BUILD_DIR="$build_dir" bash "$here/build.sh" prefer-node batch-bench scoring_bench >/dev/null
[[ -n "$node_bin" ]] || node_bin="$build_dir/prefer-node"

# Scoring alone, for the same rule file: microseconds of CPU per record.
scoring_us="$("$build_dir/bench/scoring_bench" --rules "$rules" --benchmark_filter='^BM_Scoring$' \
  --benchmark_format=csv 2>/dev/null | awk -F, '$1 == "\"BM_Scoring\"" {
    t = $4; u = $5; gsub(/"/, "", u)
    if (u == "ns") t /= 1000; else if (u == "ms") t *= 1000; else if (u == "s") t *= 1e6
    printf "%.3f", t }')"

store_dir="$build_dir/bench-store"
start_store_until_exit "$store_dir" "${PREFER_BENCH_STORE_PORT:-${PREFER_STORE_PORT:-27137}}"

"$build_dir/batch-bench" --node "$node_bin" --store "$store_uri" \
  --store-pid "$(cat "$store_dir/ferretdb.pid")" --debug-port $((PREFER_STORE_PORT + 1)) \
  --workdir "$build_dir/bench-run" --pools "${PREFER_BENCH_POOLS:-1,1}" \
  --rules "$rules" --log "$log" ${scoring_us:+--scoring-us "$scoring_us"} \
  $([[ "${PREFER_BENCH_SET_ONLY:-0}" == 1 ]] && echo --set-only) "${sizes[@]}"
