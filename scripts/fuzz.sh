#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan, in the
# clang build of scripts/common.sh, folder build-clang) and runs every target
# for SECONDS seconds (default 10), one after the other. Seeds:
# fuzz/corpus/<target> (hand-written, and the input of every crash found)
# and seeds built from data/sample; what a run learns is
# kept in build-clang/corpus/<target> for the next run. Exits non-zero when
# any target crashes, leaks, hangs or draws a sanitizer report; the input is
# then in build-clang/artifacts/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

seconds="${1:-10}"
shift || true
build_dir="$(clang_build_dir)"

targets=("${fuzz_targets[@]}")
(($# > 0)) && targets=("$@")

configure_clang_build "$build_dir"
cmake --build "$build_dir" --target "${targets[@]}"

python3 "$here/fuzz-seeds.py" "$build_dir/seeds"
mkdir -p "$build_dir/artifacts"

# A leak, a hang or any sanitizer report fails the run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

dict_of() {
  case "$1" in
    json_read_fuzz | config_json_fuzz | frame_handler_fuzz) echo "$repo_root/fuzz/dict/json.dict" ;;
    config_yaml_fuzz | rule_tables_fuzz | config_detected_fuzz) echo "$repo_root/fuzz/dict/yaml.dict" ;;
  esac
}

failed=()
summary=()
for t in "${targets[@]}"; do
  work="$build_dir/corpus/$t"
  mkdir -p "$work" "$build_dir/seeds/$t" "$repo_root/fuzz/corpus/$t"
  dict="$(dict_of "$t")"
  log="$build_dir/artifacts/$t.log"
  echo "== fuzz $t for ${seconds}s"
  max_len=4096
  [[ "$t" == frame_handler_fuzz ]] && max_len=1100
  status=0
  "$build_dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 ${dict:+-dict="$dict"} \
    -artifact_prefix="$build_dir/artifacts/$t-" \
    "$work" "$repo_root/fuzz/corpus/$t" "$build_dir/seeds/$t" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  summary+=("$(printf '%-24s %12s executions  exit %s' "$t" "${runs:-?}" "$status")")
  if ((status != 0)); then
    failed+=("$t")
    tail -n 60 "$log" >&2
  fi
done

printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzzing failed: ${failed[*]} (inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
