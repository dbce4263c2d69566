#!/usr/bin/env bash
# fennick with faults injected into the in-process ECU: each row gives the exit code
# and a line the output must hold. Then a flow run with --ecu-fault and --ecu-dump.
set -uo pipefail
fennick="$1" flows="$2" keydir="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 600 /dev/urandom > "$work/image.bin"
printf 'pending:3:10:0x34   # erase takes long\n\n# a comment line\n' > "$work/faults.txt"
failed=0

# row EXIT PATTERN ARGS...
row() {
  local want="$1" pattern="$2"
  shift 2
  "$fennick" "$@" > "$work/out" 2>&1
  local rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -q -- "$pattern" "$work/out"; then
    echo "FAILED: fennick $* gave exit $rc (want $want) without '$pattern':"
    cat "$work/out"
    failed=1
  fi
}

img="$work/image.bin"
row 1 "negative response to service 0x22: 0x31 requestOutOfRange" \
  send --ecu-fault nrc:0x22:0x31 22 F1 90
row 0 "response: 7E 00" send --ecu-fault nrc:0x22:0x31:1 --ecu-fault nrc:0x2E:0x22 3E 00
row 1 "result 161: no response within P2/P2\*" send --bus canfd --ecu-fault silent:0x22 22 F1 90
row 1 "request download: FAILED, 178 too many response-pending answers" \
  flash --max-pending 2 --ecu-faults "$work/faults.txt" "$img" --addr 0x1000
row 1 "transfer data (1 block): FAILED, negative response to service 0x36: 0x72" \
  flash --bus doip --ecu-fault block-nrc:0x1000:0x72 "$img" --addr 0x1000
row 1 "transfer exit: FAILED, the ECU reports CRC-32" \
  flash --bus lin --lin-interval 1 --ecu-fault transfer-exit-crc "$img" --addr 0x1000
row 1 "result 143: wrong sequence number" \
  send --ecu-fault bad-sn:1 22 F1 90
row 1 "ECU buffer overflow" send --ecu-fault fc-overflow 2E 01 00 01 02 03 04 05 06 07 08 09 0A
# Refusals: exit 2 before anything runs, naming the fault.
row 2 "error: --ecu-fault 'nrc:0x22': 'nrc' takes 2 or 3 values, not 1" \
  send --ecu-fault nrc:0x22 22 F1 90
row 2 "fault forms:" send --ecu-fault delay:fast 22 F1 90
row 2 "'drop-cf:1' is an ISO-TP fault: it needs --bus can or canfd (DoIP" \
  send --bus doip --ecu-fault drop-cf:1 22 F1 90
row 2 "'fc-wait:1:10' is an ISO-TP fault: it needs --bus can or canfd (LIN" \
  send --bus lin --ecu-fault fc-wait:1:10 22 F1 90
row 2 "needs the in-process ECU" send --no-ecu --ecu-fault silent:0x22 22 F1 90
echo "nrc:0x27" > "$work/bad.txt"
row 2 "bad.txt:1: 'nrc:0x27'" send --ecu-faults "$work/bad.txt" 22 F1 90

# A flow whose transfers go unanswered fails, and the flash is still written out.
row 1 "flow FAILED" flow run "$flows" --key-dir "$keydir" --no-progress \
  --ecu-fault silent:0x36 --ecu-dump "$work/flash.bin"
[ -s "$work/flash.bin" ] || { echo "FAILED: no dump after the flow"; failed=1; }
row 0 "the ECU's flash is written to" flash "$img" --addr 0x100 --ecu-dump "$work/flash.bin"
if ! cmp -s -i 256:0 -n 600 "$work/flash.bin" "$img"; then
  echo "FAILED: the dump does not hold the image at 0x100"
  failed=1
fi
# Erased everywhere but the image.
if [ "$(head -c 256 "$work/flash.bin" | tr -d '\377' | wc -c)" -ne 0 ]; then
  echo "FAILED: the dump is not erased below the image"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "ecu faults handled"
