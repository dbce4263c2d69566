#!/usr/bin/env bash
# The command line against a stand-alone simulated CAN ECU in another process, over a
# SocketCAN interface (vcan). Without a usable vcan interface the exchange is skipped
# (exit 77) after the checks that need none.
set -euo pipefail
ecusim="$1"
fennick="$2"
profile="$3"
iface="${FENNICK_VCAN:-vcan0}"
dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT

# Refusals that need no interface: LIN has no channel between processes, an unknown
# channel kind, a missing interface (named with the reason), a bad profile (exit 2).
set +e
out=$("$ecusim" lin 2>&1); rc=$?
set -e
echo "$out"
[ "$rc" = 2 ] && echo "$out" | grep -q "cannot run stand-alone"
set +e
out=$("$ecusim" can --channel udp:1 2>&1); rc=$?
set -e
[ "$rc" = 2 ] && echo "$out" | grep -q "a CAN ECU serves socketcan:IFACE"
set +e
out=$("$ecusim" can --channel socketcan:nocan7 --seconds 1 2>&1); rc=$?
set -e
echo "$out"
[ "$rc" = 1 ] && echo "$out" | grep -q "nocan7"
printf '[dtcs]\nC12345 = 100\n' > "$dir/bad.ini"
set +e
out=$("$ecusim" can --profile "$dir/bad.ini" 2>&1); rc=$?
set -e
echo "$out"
[ "$rc" = 2 ] && echo "$out" | grep -q "bad.ini:2: status '100' is not a hex byte"
# A fault that does not parse is refused before any channel is opened, naming it.
set +e
out=$("$ecusim" can --channel socketcan:nocan7 --fault drop-cf:x 2>&1); rc=$?
set -e
echo "$out"
[ "$rc" = 2 ] && echo "$out" | grep -q "fault 'drop-cf:x'" && echo "$out" | grep -q "fault forms:"

if ! ip link show "$iface" >/dev/null 2>&1; then
  if ! reason=$(ip link add dev "$iface" type vcan 2>&1 && ip link set "$iface" up 2>&1); then
    echo "SKIP: no $iface interface and none can be made here: $reason"
    exit 77
  fi
fi

"$ecusim" can --channel "socketcan:$iface" --profile "$profile" --seconds 60 \
  > "$dir/ecusim.log" 2>&1 &
pid=$!
for _ in $(seq 1 50); do
  grep -q "ECU on" "$dir/ecusim.log" 2>/dev/null && break
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$dir/ecusim.log"
    exit 1
  fi
  sleep 0.1
done
send() { "$fennick" send --channel "socketcan:$iface" --no-ecu "$@"; }
# A single-frame request answered with a multi-frame response (the profile's VIN).
out=$(send 22 F1 90)
echo "$out"
echo "$out" | grep -q "response: 62 F1 90 46 45 4E 4E 49 43 4B 50 52 4F 46 49 4C 45 30 30 31"
# A multi-frame request: the scratch DID written with 40 bytes and read back.
data=$(for i in $(seq 1 40); do printf '%02X ' "$i"; done)
# shellcheck disable=SC2086
send 2E 01 00 $data | grep -q "response: 6E 01 00"
out=$(send 22 01 00)
echo "$out" | grep -q "response: 62 01 00 01 02 03"
# The profile's rules hold across processes: writing needs the extended session.
send 2E 01 10 00 01 | grep -q "response: 7F 2E 7F"
kill -TERM "$pid"
wait "$pid"
pid=""
grep -q "requests" "$dir/ecusim.log"
echo "stand-alone CAN ECU answered"
