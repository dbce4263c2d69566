#!/usr/bin/env bash
# The command line against a stand-alone simulated ECU in another process, over the CAN
# bus shared by UDP multicast: the demo session (a 64 KiB download included) on CAN and
# CAN FD, and single requests. Each run takes a group of its own and a free port.
set -euo pipefail
ecusim="$1"
fennick="$2"
python="${3:-/usr/bin/python3}"
dir=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

# A free port of the kernel's choice, never python-can's default 43113.
port=43113
while [ "$port" = 43113 ]; do
  port=$("$python" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])')
done
channel="udpmc:239.196.$(( ($$ >> 8) & 255 )).$(( $$ & 255 )):$port"

start_ecu() {
  "$ecusim" "$1" --channel "$channel" --seconds 120 > "$dir/ecusim.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q "ECU on" "$dir/ecusim.log" 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then cat "$dir/ecusim.log"; exit 1; fi
    sleep 0.1
  done
  echo "ecusim did not start"; cat "$dir/ecusim.log"; exit 1
}
stop_ecu() {
  kill -TERM "$pid"
  wait "$pid"
  pid=""
  cat "$dir/ecusim.log"
  grep -q "requests" "$dir/ecusim.log"
}

for bus in can canfd; do
  start_ecu "$bus"
  out=$(timeout 120 "$fennick" demo --bus "$bus" --channel "$channel" --no-ecu)
  echo "$out"
  echo "$out" | grep -q "demo finished"
  out=$(timeout 60 "$fennick" send --bus "$bus" --channel "$channel" --no-ecu 22 F1 90)
  echo "$out"
  echo "$out" | grep -q "response: 62 F1 90 46 45 4E 4E 49 43 4B 53 49 4D"
  stop_ecu
done

# A channel that is no multicast group is refused with the reason, by both programs.
set +e
out=$("$ecusim" can --channel udpmc:10.0.0.1 2>&1); rc=$?
set -e
echo "$out"
[ "$rc" = 2 ] && echo "$out" | grep -q "not a multicast group"
set +e
out=$("$fennick" send --channel udpmc:239.1.2.3:0 --no-ecu 3E 00 2>&1); rc=$?
set -e
echo "$out"
[ "$rc" != 0 ] && echo "$out" | grep -q "port '0'"
echo "udpmc ECU answered"
