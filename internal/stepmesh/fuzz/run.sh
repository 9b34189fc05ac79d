#!/usr/bin/env bash
# Builds the fuzz targets of the STEP reader (the scanner over a whole file, the parser
# of one instance, and reading a whole file into a mesh) with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each one for a while from the package's files.
#
#   internal/stepmesh/fuzz/run.sh [seconds per target, default 60] [build folder, default build-fuzz]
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

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in for it.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -ffp-contract=off -isystem "$root/internal/mesh/fuzz/compat" -I"$root")
read -r -a deps_cflags <<<"$(pkg-config --cflags fmt libutf8proc)"
read -r -a deps_libs <<<"$(pkg-config --libs fmt libutf8proc)"

sources=("$root/internal/base/error.cpp" "$root/internal/base/text.cpp" "$root/internal/mesh/mesh.cpp" "$root/internal/mesh/big.cpp")
for s in step predicates cdt geom curve bspline surface swept splineface builder store cut shell assembly read; do
  sources+=("$root/internal/stepmesh/$s.cpp")
done

objects=()
for src in "${sources[@]}"; do
  [ -f "$src" ] || { echo "fuzz: missing $src" >&2; exit 1; }
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done

targets=(scan entity read)
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/${t}_fuzz.cpp" "${objects[@]}" \
    "${deps_libs[@]}" -o "$out/${t}_fuzz"
done

# The entity target starts from the instances of the test file, one per seed.
seeds="$out/seeds/entity"
mkdir -p "$seeds"
n=0
while IFS= read -r line; do
  case "$line" in
    \#*=*) n=$((n + 1)); printf '%s' "${line#*=}" | sed 's/;$//' >"$seeds/$n" ;;
  esac
done <"$here/../testdata/step/cube.step"

declare -A corpus_seeds=([scan]="$here/../testdata/step" [entity]="$seeds" [read]="$here/../testdata/step")
status=0
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  mkdir -p "$corpus" "$out/crashes/$t"
  echo "fuzz: $t for ${secs}s" >&2
  if ! (cd "$out/crashes/$t" && "$out/${t}_fuzz" -max_total_time="$secs" -max_len=16384 \
    -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 "$corpus" "${corpus_seeds[$t]}"); then
    echo "fuzz: $t found a fault; its input is in $out/crashes/$t" >&2
    status=1
  fi
done
exit $status
