#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: all of them, or the ones named
# (e.g. `scripts/bench.sh isotp uds`). Each prints "<name> <figure>" last.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNICK_BUILD_TESTS=OFF \
      -DFENNICK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# The Python package's benchmarks (bench/py_*.py) run when the package was built.
python="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$root"/bench/bench_*.cpp; do n=$(basename "$f" .cpp); names+=("${n#bench_}"); done
  if [ -d "$build/python/fennick" ]; then
    for f in "$root"/bench/py_*.py; do names+=("$(basename "$f" .py)"); done
  fi
fi
for n in "${names[@]}"; do
  if [ -f "$root/bench/$n.py" ]; then
    [ -d "$build/python/fennick" ] || { echo "the Python package was not built (pybind11?)" >&2; exit 2; }
    echo "== $n"
    PYTHONPATH="$build/python" "${python:-/usr/bin/python3}" "$root/bench/$n.py"
    continue
  fi
  exe="$build/bench/bench_${n#bench_}"
  [ -x "$exe" ] || { echo "no benchmark named '$n'" >&2; exit 2; }
  echo "== ${n#bench_}"
  "$exe"
done
