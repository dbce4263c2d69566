#!/usr/bin/env bash
# The seedkey commands as a user runs them: build a key library from a function
# body, compute a key, see a broken body's line, and unlock the simulated ECU
# through the library in flash and send.
set -euo pipefail
fennick="$1"
examples="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
module="$work/module with blanks"

"$fennick" seedkey build "$examples/seedkey/SeedAndKey_CATL.c" --type 4 --module "$module"
test -f "$module/SeedKey_UserDef.mp"
# A module directory relative to the working directory.
(cd "$work" && "$fennick" seedkey build "$examples/seedkey/SeedAndKey_Type3.c" --type 2 --module rel)
test -f "$work/rel/SeedKey_UserDef.mp"

out=$("$fennick" seedkey key --module "$module" --seed "11 22 33 44" --level 3)
echo "$out"
echo "$out" | grep -q "^Generate key success$"
echo "$out" | grep -q "^key: e0 1c c6 2a $"

# A broken body: exit code 1, the body's line, the library left in place.
printf '  u32 fine = 1;\n  return fine + missing;\n' > "$work/broken.c"
before=$(md5sum < "$module/SeedKey_UserDef.mp")
set +e
out=$("$fennick" seedkey build "$work/broken.c" --type 4 --module "$module")
rc=$?
set -e
echo "$out"
test "$rc" -eq 1
echo "$out" | grep -q "error in line 2 of $work/broken.c"
echo "$out" | grep -q "missing"
test "$(md5sum < "$module/SeedKey_UserDef.mp")" = "$before"

# A key the library cannot compute: exit code 1 and the library's own words.
set +e
out=$("$fennick" seedkey key --module "$module" --seed "11 22 33 44" --dll absent.mp 2>&1)
rc=$?
set -e
echo "$out"
test "$rc" -eq 1
echo "$out" | grep -q "Generate key failed"
echo "$out" | grep -q "Error: generate key dll not found"

"$fennick" flash "$examples/seedkey/GenerateKeyEx.c" --addr 0x10000 --level 3 \
  --key-library "$module/SeedKey_UserDef.mp" | tee "$work/flash.log"
grep -q "key from .*SeedKey_UserDef.mp" "$work/flash.log"

"$fennick" send --unlock-level 1 --key-library "$module/SeedKey_UserDef.mp" \
  2E F1 90 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 | tee "$work/send.log"
grep -q "response: 6E F1 90" "$work/send.log"
