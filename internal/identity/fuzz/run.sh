#!/usr/bin/env bash
# Builds the fuzz target of the identity library's outside input (the identity
# service's answers, addresses from browsers, Cookie headers) with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs it for a while from the
# seeds here.
#
#   internal/identity/fuzz/run.sh [seconds, default 60] [build folder, default build-fuzz]
#
# CXX picks the compiler (clang++ by default). Exits non-zero when the target finds a
# fault; the input that caused it is left in the build folder.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${2:-$root/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$out/obj" "$out/identity-corpus" "$out/crashes"
out=$(cd "$out" && pwd)

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in for it.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -isystem "$root/internal/mesh/fuzz/compat" -I"$root")
read -r -a deps_cflags <<<"$(pkg-config --cflags fmt libutf8proc nlohmann_json)"
read -r -a deps_libs <<<"$(pkg-config --libs fmt libutf8proc)"

objects=()
for src in "$root/internal/base/error.cpp" "$root/internal/base/text.cpp" "$root/internal/base/url.cpp" \
  "$root/internal/http/headers.cpp" "$root/internal/http/cookie.cpp" "$root/internal/identity/api.cpp"; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/answer_fuzz.cpp" "${objects[@]}" \
  "${deps_libs[@]}" -o "$out/identity_answer_fuzz"

echo "fuzz: identity answers for ${secs}s" >&2
if ! (cd "$out/crashes" && "$out/identity_answer_fuzz" -max_total_time="$secs" -max_len=65536 \
  -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 "$out/identity-corpus" "$here/seeds"); then
  echo "fuzz: identity answers found a fault; its input is in $out/identity-corpus or $out/crashes" >&2
  exit 1
fi
