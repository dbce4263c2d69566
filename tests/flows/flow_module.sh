#!/usr/bin/env bash
# fennick flow with --module: a step taken from the configuration follows the
# module's configured service; without a module it runs the copy the flow file
# keeps. The module's "Read serial number" is changed to read 0xF190 instead of
# the 0xF18C of the copy.
set -euo pipefail
fennick="$1" flows="$2" examples="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
module="$work/Diagnostic/Diagnostic"
mkdir -p "$module"
sed 's/^FDefaultValue=61836$/FDefaultValue=61840/' "$examples/Diagnostic.LOMC" > "$module/Diagnostic.LOMC"
grep -q '^FDefaultValue=61840$' "$module/Diagnostic.LOMC"
cp "$examples/multiblock.hex" "$module/"

"$fennick" flow list "$flows" --module "$work" | tee "$work/list"
grep -Eq 'Read serial number +single\* +22 f1 90' "$work/list"

"$fennick" flow run "$flows" --flow Identification --module "$work" --trace > "$work/with" 2>&1
cat "$work/with"
[ "$(grep -c -- '-> 22 F1 90' "$work/with")" -eq 2 ]
! grep -q -- '-> 22 F1 8C' "$work/with"
grep -q 'flow passed' "$work/with"

TMPDIR="$work" "$fennick" flow run "$flows" --flow Identification --trace > "$work/without" 2>&1
grep -q -- '-> 22 F1 8C' "$work/without"
grep -q 'flow passed' "$work/without"
echo "module services used"
