#!/bin/sh
# Builds the ODX reader's libFuzzer target with clang and runs it for SECONDS
# (default 600) at low priority, seeded with the sample ODX documents.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
seconds="${1:-600}"
CC=clang CXX=clang++ CXXFLAGS=-Wno-unknown-warning-option cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFENNICK_FUZZ=ON -DFENNICK_BUILD_TESTS=OFF -DFENNICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_odx >/dev/null
corpus="$build/fuzz_odx_corpus"
mkdir -p "$corpus"
cp "$root"/examples/odx/*.odx* "$corpus"/
nice -n 19 "$build/tools/pdbparser/fuzz_odx" -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
