#!/usr/bin/env bash
# Builds the fuzz target of the zip reader with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs it for a while from hand-made seeds.
#
#   internal/zipview/fuzz/run.sh [seconds, default 60] [build folder, default build-fuzz]
#
# CXX picks the compiler (clang++ by default). Exits non-zero when the target finds a
# fault; the input that caused it is left in the build folder.
set -euo pipefail

secs=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${2:-$root/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -isystem "$root/internal/mesh/fuzz/compat" -I"$root")
read -r -a deps_cflags <<<"$(pkg-config --cflags libzip fmt libutf8proc)"
read -r -a deps_libs <<<"$(pkg-config --libs libzip fmt libutf8proc)"

objects=()
for src in "$root/internal/base/error.cpp" "$root/internal/zipview/zipview.cpp"; do
  obj="$out/obj/zipview_$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "${deps_cflags[@]}" "$here/zip_fuzz.cpp" "${objects[@]}" \
  "${deps_libs[@]}" -o "$out/zip_fuzz"

# Seeds: a few small zips, written by Python's zipfile.
seeds="$out/seeds/zip"
mkdir -p "$seeds" "$out/corpus/zip" "$out/crashes/zip"
python3 - "$seeds" <<'PY'
import sys, zipfile, io
d = sys.argv[1]
for name, files, method in [("one", {"a.stl": b"solid a\nendsolid a\n"}, zipfile.ZIP_DEFLATED),
                            ("stored", {"p/b.obj": b"v 0 0 0\n", "p/": b""}, zipfile.ZIP_STORED),
                            ("many", {f"f{i}.stl": bytes([i]) * i for i in range(20)}, zipfile.ZIP_DEFLATED)]:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for n, b in files.items():
            z.writestr(n, b)
    open(f"{d}/{name}.zip", "wb").write(buf.getvalue())
PY
echo "fuzz: zip for ${secs}s" >&2
if ! (cd "$out/crashes/zip" && "$out/zip_fuzz" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=4096 \
  -timeout=60 -print_final_stats=1 "$out/corpus/zip" "$seeds"); then
  echo "fuzz: zip found a fault; its input is in $out/crashes/zip" >&2
  exit 1
fi
