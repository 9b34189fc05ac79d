#!/usr/bin/env bash
# Builds the fuzz target of the sliced plate file's readers with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs it for a while from the
# seeds here.
#
#   internal/slicer/fuzz/run.sh [seconds, default 60] [build folder, default build-fuzz]
#
# CXX picks the compiler (clang++ by default). Exits non-zero when the target finds a
# fault; the input that caused it is left in the build folder.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${2:-$root/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$out/obj" "$out/corpus" "$out/crashes"
out=$(cd "$out" && pwd)

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in for it.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -isystem "$root/internal/mesh/fuzz/compat" -I"$root")
read -r -a deps_cflags <<<"$(pkg-config --cflags expat libzip libpng fmt libutf8proc nlohmann_json)"
read -r -a deps_libs <<<"$(pkg-config --libs expat libzip libpng fmt libutf8proc)"

sources=("$root/internal/base/error.cpp" "$root/internal/base/text.cpp" "$root/internal/base/files.cpp")
for f in mesh big lying text files threemf render; do sources+=("$root/internal/mesh/$f.cpp"); done
for f in archive xmltree sliced outputs; do sources+=("$root/internal/slicer/$f.cpp"); done

objects=()
for src in "${sources[@]}"; do
  [ -f "$src" ] || { echo "fuzz: missing $src" >&2; exit 1; }
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/sliced_fuzz.cpp" "${objects[@]}" \
  "${deps_libs[@]}" -o "$out/sliced_fuzz"

echo "fuzz: sliced for ${secs}s" >&2
if ! (cd "$out/crashes" && "$out/sliced_fuzz" -max_total_time="$secs" -max_len=16384 -rss_limit_mb=2048 \
  -timeout=20 -print_final_stats=1 "$out/corpus" "$here/seeds"); then
  echo "fuzz: sliced found a fault; its input is in $out/crashes" >&2
  exit 1
fi
