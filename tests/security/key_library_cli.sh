#!/usr/bin/env bash
# Key libraries that crash or never return, from the command line:
# - fennick flow run --timeout 2 with a generator that never returns ends within
#   a few seconds with "did not end within 2 s" and a non-zero exit code;
# - the first interrupt during such a generator aborts the run (exit 130);
# - fennick seedkey key with a library that crashes reports the signal in words
#   and exits non-zero; with one that never returns, it stops at its --timeout.
set -uo pipefail
fennick="$1" flows="$2"
work=$(mktemp -d)
pid=0
running() { [ "$pid" -gt 0 ] && kill -0 "$pid" 2> /dev/null; }
trap 'running && kill -9 "$pid"; rm -rf "$work"' EXIT
fail() { echo "$1"; [ -f "$work/out" ] && cat "$work/out"; exit 1; }

mkdir -p "$work/keys"
cat > "$work/hang.c" << 'SRC'
#include <unistd.h>
int SeedAndKey_Type2(unsigned seed, unsigned* key) { for (;;) pause(); }
SRC
cat > "$work/crash.c" << 'SRC'
int SeedAndKey_Type2(unsigned seed, unsigned* key) { *(volatile unsigned*)0 = seed; return 0; }
SRC
cc -shared -fPIC "$work/hang.c" -o "$work/keys/SeedKey_UserDef.mp" || fail "cannot build hang.c"
cp "$work/keys/SeedKey_UserDef.mp" "$work/keys/hang.so"
cc -shared -fPIC "$work/crash.c" -o "$work/keys/crash.so" || fail "cannot build crash.c"

# Runs fennick in the background; waits at most $1 seconds for it; exit code in $rc.
run_bounded() {
  local limit=$1
  shift
  "$fennick" "$@" > "$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 1 $((limit * 10))); do
    running || break
    sleep 0.1
  done
  running && fail "fennick $* did not end within $limit s"
  wait "$pid"
  rc=$?
  pid=0
}

run_bounded 10 flow run "$flows" --key-dir "$work/keys" --timeout 2 --no-progress
[ "$rc" -ne 0 ] || fail "a flow stuck in its key library exited with 0"
grep -q 'did not end within 2 s' "$work/out" || fail "no time-out message"

# One interrupt while the generator runs ends the run.
TMPDIR="$work" "$fennick" flow run "$flows" --key-dir "$work/keys" --no-progress > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  grep -q 'ok \] Security access' "$work/out" && break
  running || break
  sleep 0.1
done
sleep 0.5
kill -INT "$pid"
for _ in $(seq 1 50); do
  running || break
  sleep 0.1
done
running && fail "one interrupt did not end a run stuck in its key library"
wait "$pid"
rc=$?
pid=0
[ "$rc" -eq 130 ] || fail "an interrupted run gave exit code $rc, not 130"
grep -q 'aborted at step Security access' "$work/out" || fail "the aborted step is not named"

run_bounded 10 seedkey key --module "$work/keys" --seed "11 22 33 44" --dll crash.so
[ "$rc" -ne 0 ] || fail "a crashing key library exited with 0"
# A sanitizer build catches the signal itself and reports it in its own words.
if [ -z "${FENNICK_SANITIZE:-}" ]; then
  grep -q 'key library crashed: signal 11 (Segmentation fault)' "$work/out" || fail "no crash in words"
fi

run_bounded 10 seedkey key --module "$work/keys" --seed "11 22 33 44" --dll hang.so --timeout 2
[ "$rc" -ne 0 ] || fail "a hanging key library exited with 0"
grep -q 'did not return within 2 s' "$work/out" || fail "no time-out message for seedkey key"
echo "key library failures handled"
