#!/usr/bin/env bash
# Configures and builds Sonavel with CMake.
#
#   scripts/build.sh [--sanitize address|thread] [--build-dir DIR] [TARGET...]
#
# The default build folder is build/, or build-asan/ and build-tsan/ for the
# sanitizer builds. Without targets everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
build_dir=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
case "$sanitize" in
  "") build_dir="${build_dir:-build}" ;;
  address) build_dir="${build_dir:-build-asan}" ;;
  thread) build_dir="${build_dir:-build-tsan}" ;;
  *) echo "build: --sanitize takes address or thread" >&2; exit 2 ;;
esac

generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
# A compiler cache, when there is one, makes a rebuild (a fresh clone, the
# sanitizer builds) mostly a matter of copying objects. Paths are taken
# relative to the checkout, so another checkout of the same code hits too.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
fi
cmake -S . -B "$build_dir" "${generator[@]}" "${launcher[@]}" -DSONAVEL_SANITIZE="$sanitize" >&2
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" --parallel "$(nproc)" --target "${targets[@]}" >&2
else
  cmake --build "$build_dir" --parallel "$(nproc)" >&2
fi
echo "$build_dir"
