#!/usr/bin/env bash
# Configures and builds the node, its tests and benchmarks.
#   PREFER_BUILD_DIR  build folder (default build, or build-asan with PREFER_SANITIZE=1)
#   PREFER_WERROR=1   warnings are errors
#   PREFER_SANITIZE=1 AddressSanitizer + UndefinedBehaviorSanitizer
#   PREFER_TSAN=1     ThreadSanitizer (default folder build-tsan)
#   PREFER_DEBUG_INFO=full|lines  -g or -g1 (default: full in the plain
#                     build, lines in the sanitizer and clang builds)
#   PREFER_LINKER=NAME  the linker (default mold, else lld, where found)
#   PREFER_THREAD_SAFETY=1  clang with its lock checking, -Wthread-safety, in
#                     the clang build that scripts/fuzz.sh also uses (default
#                     folder build-clang); builds, runs nothing
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

sanitize="${PREFER_SANITIZE:-0}"
build_dir="$(build_dir_default)"

# Extra arguments name the targets to build (default: all).
if [[ "${PREFER_THREAD_SAFETY:-0}" == 1 ]]; then
  configure_clang_build "$build_dir"
  cmake --build "$build_dir" ${1:+--target "$@"}
  exit 0
fi

# ccache, where the machine has it, lets several build folders of one
# checkout (plain, sanitizer) share what they compiled.
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

cmake -S "$repo_root" -B "$build_dir" -G Ninja "${launcher[@]}" \
  -DPREFER_WERROR="$([[ "${PREFER_WERROR:-0}" == 1 ]] && echo ON || echo OFF)" \
  -DPREFER_SANITIZE="$([[ "$sanitize" == 1 ]] && echo ON || echo OFF)" \
  -DPREFER_TSAN="$([[ "${PREFER_TSAN:-0}" == 1 ]] && echo ON || echo OFF)" \
  "${build_choices[@]}" >/dev/null
cmake --build "$build_dir" ${1:+--target "$@"}
