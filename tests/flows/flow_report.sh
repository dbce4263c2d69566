#!/usr/bin/env bash
# fennick flow run --report: the report names every step with its result, time
# and answer, as text or (for a name ending in .json) as JSON; a report that
# cannot be written fails the run with the reason.
set -euo pipefail
fennick="$1" flows="$2" keydir="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TMPDIR="$work" "$fennick" flow run "$flows" --flow Identification --report "$work/id.txt" --no-progress
cat "$work/id.txt"
grep -q '^Flow Identification' "$work/id.txt"
grep -Eq '^[0-9]+ +Read optional identifier +Failed' "$work/id.txt"
grep -Eq '^0 +.* +Passed +[0-9]+  [0-9A-F]{2}( [0-9A-F]{2})*$' "$work/id.txt"

TMPDIR="$work" "$fennick" flow run "$flows" --key-dir "$keydir" --report "$work/flash.json" --no-progress
grep -q '"outcome": "Completed"' "$work/flash.json"
grep -q '"name": "Flash application:\[Block2\]TransferExit"' "$work/flash.json"
[ "$(grep -c '"result": "Passed"' "$work/flash.json")" -gt 10 ]

if TMPDIR="$work" "$fennick" flow run "$flows" --flow Identification --report "$work/none/r.txt" \
     --no-progress > "$work/out" 2>&1; then
  echo "an unwritable report did not fail the run"; exit 1
fi
grep -q 'error: --report: cannot write' "$work/out"
echo "reports written"
