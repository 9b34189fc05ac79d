#!/usr/bin/env bash
# Builds the fuzz targets of the slicer's readers of outside files (the sliced plate
# file, Bambu Studio presets) with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for half the time from the seeds here.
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
mkdir -p "$out/obj" "$out/gen"
out=$(cd "$out" && pwd)

# The wire messages the preset reader fills, generated here so the targets need no build folder.
protoc -I"$root" --cpp_out="$out/gen" tarvo/v1/tarvo.proto tarvo/v1/forecast.proto tarvo/v1/registry.proto

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in for it.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -isystem "$root/internal/mesh/fuzz/compat" -I"$root" -I"$out/gen")
read -r -a deps_cflags <<<"$(pkg-config --cflags expat libzip libpng fmt libutf8proc nlohmann_json protobuf)"
read -r -a deps_libs <<<"$(pkg-config --libs expat libzip libpng fmt libutf8proc protobuf)"

sources=("$root/internal/base/error.cpp" "$root/internal/base/text.cpp" "$root/internal/base/files.cpp")
for f in mesh big lying text files threemf render; do sources+=("$root/internal/mesh/$f.cpp"); done
for f in archive xmltree sliced outputs presets; do sources+=("$root/internal/slicer/$f.cpp"); done

objects=()
for src in "${sources[@]}"; do
  [ -f "$src" ] || { echo "fuzz: missing $src" >&2; exit 1; }
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done
# The generated messages are not what is fuzzed: no sanitizers or coverage there.
for m in tarvo forecast registry; do
  obj="$out/obj/$m.pb.o"
  "$cxx" -std=c++2b -O1 -g -I"$out/gen" "${deps_cflags[@]}" -c "$out/gen/tarvo/v1/$m.pb.cc" -o "$obj"
  objects+=("$obj")
done

targets=(sliced presets)
status=0
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/${t}_fuzz.cpp" "${objects[@]}" \
    "${deps_libs[@]}" -o "$out/${t}_fuzz"
done
# The package's share of the time is split between its targets.
each=$(( (secs + ${#targets[@]} - 1) / ${#targets[@]} ))
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/crashes/$t"
  echo "fuzz: $t for ${each}s" >&2
  if ! (cd "$out/crashes/$t" && "$out/${t}_fuzz" -max_total_time="$each" -max_len=16384 -rss_limit_mb=2048 \
    -timeout=20 -print_final_stats=1 "$out/corpus/$t" "$here/seeds/$t"); then
    echo "fuzz: $t found a fault; its input is in $out/crashes/$t" >&2
    status=1
  fi
done
exit $status
