#!/usr/bin/env bash
# Builds the fuzz target of the plate changer kit reader with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs it for a while from the
# seeds here.
#
#   internal/changer/fuzz/run.sh [seconds, default 60] [build folder, default build-fuzz]
#
# CXX picks the compiler (clang++ by default). Exits non-zero when the target finds a
# fault; the input that caused it is left in the build folder.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${2:-$root/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$out/obj" "$out/corpus" "$out/crashes" "$out/gen"
out=$(cd "$out" && pwd)

# The wire messages the reader fills, generated here so the target needs no build folder.
protoc -I"$root" --cpp_out="$out/gen" tarvo/v1/tarvo.proto tarvo/v1/forecast.proto tarvo/v1/registry.proto

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in for it.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -isystem "$root/internal/mesh/fuzz/compat" -I"$root" -I"$out/gen")
read -r -a deps_cflags <<<"$(pkg-config --cflags libzip fmt libutf8proc protobuf re2 nlohmann_json)"
read -r -a deps_libs <<<"$(pkg-config --libs libzip fmt libutf8proc protobuf re2)"

objects=()
for src in "$root/internal/base/error.cpp" "$root/internal/base/text.cpp" "$root/internal/changer/changer.cpp" \
  "$out/gen/tarvo/v1/tarvo.pb.cc" "$out/gen/tarvo/v1/forecast.pb.cc" "$out/gen/tarvo/v1/registry.pb.cc"; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  # The generated messages are not what is fuzzed: no sanitizers or coverage there.
  case "$src" in
  *.pb.cc) "$cxx" -std=c++2b -O1 -g -I"$out/gen" "${deps_cflags[@]}" -c "$src" -o "$obj" ;;
  *) "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj" ;;
  esac
  objects+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/read_fuzz.cpp" "${objects[@]}" \
  "${deps_libs[@]}" -o "$out/read_fuzz"

echo "fuzz: kits for ${secs}s" >&2
if ! (cd "$out/crashes" && "$out/read_fuzz" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=20 -print_final_stats=1 "$out/corpus" "$here/seeds"); then
  echo "fuzz: kits found a fault; its input is in $out/crashes" >&2
  exit 1
fi
