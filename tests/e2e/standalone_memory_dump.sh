#!/usr/bin/env bash
# A stand-alone DoIP entity flashed by the command line writes its flash on SIGTERM:
# the image where it was downloaded, the erased value everywhere else. Bad fault and
# image options are refused at start with exit code 2.
set -uo pipefail
ecusim="$1"
fennick="$2"
flows="$3"     # the sample flow file (its flash flow downloads multiblock.hex)
key_dir="$4"   # the key library of the simulated ECU's algorithm
port=$((20000 + RANDOM % 20000))
dir=$(mktemp -d)
pid=0
trap '[ "$pid" -gt 0 ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*"; [ -f "$dir/ecusim.log" ] && cat "$dir/ecusim.log"; exit 1; }
# Waits (at most 5 s) until the entity started in the background listens.
wait_listening() {
  for _ in $(seq 1 50); do
    grep -q listening "$dir/ecusim.log" 2>/dev/null && return
    sleep 0.1
  done
}

head -c 700 /dev/urandom > "$dir/image.bin"
"$ecusim" doip --port "$port" --no-udp --seconds 60 --flash-size 0x4000 --erased-value 0xA5 \
  --memory-dump "$dir/flash.bin" > "$dir/ecusim.log" 2>&1 &
pid=$!
wait_listening
"$fennick" flash --bus doip --no-ecu --channel "doip:127.0.0.1:$port" "$dir/image.bin" \
  --addr 0x1000 || fail "the flash did not pass"
kill -TERM "$pid"
wait "$pid" || fail "ecusim ended with an error"
pid=0
grep -q "flash 0x00000000..0x00003FFF written to" "$dir/ecusim.log" || fail "no dump line"

# The expected image: 0xA5 everywhere, the downloaded bytes at 0x1000.
head -c $((0x4000)) /dev/zero | tr '\0' '\245' > "$dir/expected.bin"
dd if="$dir/image.bin" of="$dir/expected.bin" bs=1 seek=$((0x1000)) conv=notrunc 2>/dev/null
cmp "$dir/flash.bin" "$dir/expected.bin" || fail "the dump differs from the expected flash"

# A flash flow: the dump holds the three blocks of the flow's data file at their
# addresses and the erased value (here 0xFF) everywhere else.
"$ecusim" doip --port "$port" --no-udp --seconds 60 --flash-size 0x41000 --erased-value 0xFF \
  --memory-dump "$dir/flow.bin" > "$dir/ecusim.log" 2>&1 &
pid=$!
wait_listening
"$fennick" flow run "$flows" --bus doip --no-ecu --channel "doip:127.0.0.1:$port" \
  --key-dir "$key_dir" > "$dir/flow.log" 2>&1 || { cat "$dir/flow.log"; fail "the flash flow did not pass"; }
kill -TERM "$pid"
wait "$pid" || fail "ecusim ended with an error"
pid=0
"$fennick" hexinfo "$(dirname "$flows")/../multiblock.hex" --out "$dir/image.img.bin" > /dev/null ||
  fail "hexinfo could not write the image"
# hexinfo writes from the first block (0x4000) on, gaps filled with 0xFF.
{
  head -c $((0x4000)) /dev/zero | tr '\0' '\377'
  cat "$dir/image.img.bin"
  head -c $((0x41000 - 0x4000 - $(stat -c %s "$dir/image.img.bin"))) /dev/zero | tr '\0' '\377'
} > "$dir/flow-expected.bin"
cmp "$dir/flow.bin" "$dir/flow-expected.bin" || fail "the flow's dump differs from the data file"

# The dump loads back; an image larger than the flash is refused with both sizes.
"$ecusim" doip --port 0 --no-udp --seconds 0.2 --flash-size 0x4000 \
  --memory-load "$dir/flash.bin" --memory-dump "$dir/again.bin" > /dev/null 2>&1 ||
  fail "the dump did not load back"
cmp "$dir/flash.bin" "$dir/again.bin" || fail "a loaded image was not dumped unchanged"
out=$("$ecusim" doip --port 0 --no-udp --seconds 0.2 --flash-size 0x1000 \
  --memory-load "$dir/flash.bin" 2>&1)
[ $? -eq 2 ] || fail "an image larger than the flash was not refused with exit 2"
echo "$out" | grep -q "has 16384 bytes, more than the flash holds (4096 bytes)" ||
  fail "the refusal does not give the sizes: $out"

# A fault that does not parse: exit 2, the fault named, the forms listed.
out=$("$ecusim" doip --port 0 --no-udp --seconds 0.2 --fault pending:3 2>&1)
[ $? -eq 2 ] || fail "a bad --fault was not refused with exit 2"
echo "$out" | grep -q "error: fault 'pending:3': 'pending' takes 2 or 3 values, not 1" ||
  fail "the bad fault is not named: $out"
echo "$out" | grep -q "transfer-exit-crc" || fail "the forms are not listed: $out"
# A fault that parses works on the entity.
"$ecusim" doip --port "$port" --no-udp --seconds 20 --fault nrc:0x22:0x33 > "$dir/ecusim.log" 2>&1 &
pid=$!
wait_listening
out=$("$fennick" send --bus doip --no-ecu --channel "doip:127.0.0.1:$port" 22 F1 90 2>&1)
echo "$out" | grep -q "negative response to service 0x22: 0x33" || fail "the fault did not act: $out"
echo "memory dump and faults handled"
