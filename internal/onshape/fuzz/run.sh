#!/usr/bin/env bash
# Builds the fuzz target of the Onshape client's answer readers with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs it for a while from the
# seeds here.
#
#   internal/onshape/fuzz/run.sh [seconds, default 60] [build folder, default build-fuzz]
#
# CXX picks the compiler (clang++ by default). Exits non-zero when the target finds a
# fault; the input that caused it is left in the build folder.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${2:-$root/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$out/obj" "$out/onshape-corpus" "$out/crashes" "$out/gen"
out=$(cd "$out" && pwd)

# The wire messages the readers fill, generated here so the target needs no build folder.
protos=()
for p in tarvo clients account forecast registry stats tags; do protos+=("tarvo/v1/$p"); done
(cd "$root" && protoc -I"$root" --cpp_out="$out/gen" "${protos[@]/%/.proto}")

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in for it.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -isystem "$root/internal/mesh/fuzz/compat" -I"$root" -I"$out/gen")
read -r -a deps_cflags <<<"$(pkg-config --cflags fmt libutf8proc protobuf re2 nlohmann_json libcurl openssl)"
read -r -a deps_libs <<<"$(pkg-config --libs fmt libutf8proc protobuf re2 libcurl openssl)"

sources=("$root"/internal/base/{error,text,crypto,files,context,clock,log}.cpp
  "$root"/internal/http/{client,headers}.cpp "$root"/internal/hop/hop.cpp
  "$root"/internal/onshape/{onshape,keep,shapes,updates,assembly,warm}.cpp)
for p in "${protos[@]}"; do sources+=("$out/gen/${p}.pb.cc"); done
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/onshape_$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  # The generated messages are not what is fuzzed: no sanitizers or coverage there.
  case "$src" in
  *.pb.cc) "$cxx" -std=c++2b -O1 -g -I"$out/gen" "${deps_cflags[@]}" -c "$src" -o "$obj" ;;
  *) "$cxx" "${flags[@]}" -ffp-contract=off -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj" ;;
  esac
  objects+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/answers_fuzz.cpp" "${objects[@]}" \
  "${deps_libs[@]}" -lpthread -o "$out/onshape_answers_fuzz"

echo "fuzz: Onshape answers for ${secs}s" >&2
if ! (cd "$out/crashes" && "$out/onshape_answers_fuzz" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=20 -print_final_stats=1 "$out/onshape-corpus" "$here/seeds"); then
  echo "fuzz: Onshape answers found a fault; its input is in $out/crashes" >&2
  exit 1
fi
