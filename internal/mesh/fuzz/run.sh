#!/usr/bin/env bash
# Builds the fuzz targets of the mesh readers (STL, OBJ, 3MF) with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs each one for a while,
# starting from the package's test files and the crafted inputs in corpus/.
#
#   internal/mesh/fuzz/run.sh [seconds per target, default 60] [build folder, default build-fuzz]
#
# CXX picks the compiler (clang++ by default). Exits non-zero when a target finds a fault;
# the input that caused it is left in the build folder.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${2:-$root/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)

# clang 14 with libstdc++ 12 lacks <expected>: compat/ fills in for it (and steps aside
# where the library has its own).
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -isystem "$here/compat" -I"$root")
read -r -a deps_cflags <<<"$(pkg-config --cflags expat libzip libpng fmt libutf8proc)"
read -r -a deps_libs <<<"$(pkg-config --libs expat libzip libpng fmt libutf8proc)"

sources=("$root/internal/base/error.cpp" "$root/internal/base/text.cpp")
for f in mesh big lying text files threemf render; do sources+=("$root/internal/mesh/$f.cpp"); done

objects=()
for src in "${sources[@]}"; do
  [ -f "$src" ] || { echo "fuzz: missing $src" >&2; exit 1; }
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done

targets=(stl obj threemf)
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/${t}_fuzz.cpp" "${objects[@]}" \
    "${deps_libs[@]}" -o "$out/${t}_fuzz"
done

declare -A seeds=([stl]=stl [obj]=obj [threemf]=3mf)
declare -A maxlen=([stl]=8192 [obj]=8192 [threemf]=65536)
status=0
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  mkdir -p "$corpus" "$out/crashes/$t"
  echo "fuzz: $t for ${secs}s" >&2
  if ! (cd "$out/crashes/$t" && "$out/${t}_fuzz" -max_total_time="$secs" -max_len="${maxlen[$t]}" \
    -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 "$corpus" "$here/../testdata/${seeds[$t]}" \
    "$here/corpus/${seeds[$t]}"); then
    echo "fuzz: $t found a fault; its input is in $out/crashes/$t" >&2
    status=1
  fi
done
exit $status
