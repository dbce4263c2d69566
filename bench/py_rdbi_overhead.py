#!/usr/bin/env python3
"""ReadDataByIdentifier round trips through the Python package against the
simulated ECU on the untimed virtual CAN bus, over the same round trips run
from C++ on the same tester in the same process. Batches of both alternate, and
the fastest batch of each counts (the one least disturbed by other load).

Last line: "py_rdbi_overhead <python time / C++ time>".
Run with PYTHONPATH=<build>/python (scripts/bench.sh does)."""
import sys
import time

import fennick

BATCH = 500
ROUNDS = 7
REQUEST = b"\x22\xF1\x86"  # active session: single frame both ways


def python_batch(tester):
    started = time.perf_counter()
    for _ in range(BATCH):
        tester.send(REQUEST)
    return time.perf_counter() - started


def main():
    with fennick.Tester(bus="can") as tester:
        # Warm up both paths (engines, caches, the ECU's session state).
        python_batch(tester)
        tester.cpp_rdbi_seconds(0xF186, BATCH)
        py_times, cpp_times = [], []
        for _ in range(ROUNDS):
            py_times.append(python_batch(tester))
            cpp_times.append(tester.cpp_rdbi_seconds(0xF186, BATCH))
    py_best, cpp_best = min(py_times), min(cpp_times)
    print(f"Python round trip {py_best / BATCH * 1e6:.1f} us, C++ round trip "
          f"{cpp_best / BATCH * 1e6:.1f} us (best of {ROUNDS} batches of {BATCH})")
    print(f"py_rdbi_overhead {py_best / cpp_best:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
