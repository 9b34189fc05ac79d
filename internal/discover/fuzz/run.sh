#!/usr/bin/env bash
# Builds the fuzz target of discovery answers with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, then runs it for a while from the seeds here.
#
#   internal/discover/fuzz/run.sh [seconds, default 60] [build folder, default build-fuzz]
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
read -r -a deps_cflags <<<"$(pkg-config --cflags fmt libutf8proc)"
read -r -a deps_libs <<<"$(pkg-config --libs fmt libutf8proc)"

objects=()
for src in "$root/internal/base/error.cpp" "$root/internal/base/text.cpp" "$root/internal/discover/answer.cpp"; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/answer_fuzz.cpp" "${objects[@]}" \
  "${deps_libs[@]}" -o "$out/answer_fuzz"

echo "fuzz: answer for ${secs}s" >&2
if ! (cd "$out/crashes" && "$out/answer_fuzz" -max_total_time="$secs" -max_len=1024 -rss_limit_mb=2048 \
  -timeout=10 -print_final_stats=1 "$out/corpus" "$here/seeds"); then
  echo "fuzz: answer found a fault; its input is in $out/crashes" >&2
  exit 1
fi
