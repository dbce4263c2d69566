#!/usr/bin/env bash
# fennick flow run interrupted during a flash on the simulated ECU (LIN, where a
# block takes seconds): one interrupt aborts the running transfer, names the
# aborted step and exits non-zero without flashing further blocks; a second
# interrupt ends the program at once.
set -uo pipefail
fennick="$1" flows="$2" keydir="$3"
work=$(mktemp -d)
pid=0
running() { [ "$pid" -gt 0 ] && kill -0 "$pid" 2> /dev/null; }
trap 'running && kill -9 "$pid"; rm -rf "$work"' EXIT

# Starts the flash flow; returns once the first block's transfer has begun.
start() {
  TMPDIR="$work" "$fennick" flow run "$flows" --bus lin --key-dir "$keydir" --no-progress > "$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q 'ok \] Flash application:\[Block0\]ReqDownload' "$work/out" && return 0
    running || break
    sleep 0.1
  done
  echo "the transfer of block 0 did not start"; cat "$work/out"; exit 1
}

# Waits at most $1 seconds for the run to end; its exit code in $rc.
finish() {
  for _ in $(seq 1 $(($1 * 10))); do
    running || break
    sleep 0.1
  done
  if running; then
    echo "fennick did not end within $1 s"; cat "$work/out"; exit 1
  fi
  wait "$pid"
  rc=$?
  pid=0
}

start
kill -INT "$pid"
finish 40
cat "$work/out"
[ "$rc" -ne 0 ] || { echo "an aborted flow exited with 0"; exit 1; }
grep -q 'aborted at step Flash application:\[Block0\]TransferData' "$work/out" ||
  { echo "the aborted step is not named"; exit 1; }
! grep -q 'Block1\]\|flow passed\|holds all' "$work/out" ||
  { echo "the flow went on after the interrupt"; exit 1; }

start
kill -INT "$pid"
sleep 0.05
kill -INT "$pid"
finish 3
[ "$rc" -eq 130 ] || { echo "a second interrupt gave exit code $rc, not 130"; cat "$work/out"; exit 1; }
echo "interrupts handled"
