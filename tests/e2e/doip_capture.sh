#!/usr/bin/env bash
# A DoIP session between the tester and a stand-alone simulated entity, captured on the
# loopback interface: it must dissect as DoIP and UDS with no malformed packet.
# Exit 77 (skipped) when tshark is missing or may not capture here.
set -uo pipefail
ecusim="$1"
fennick="$2"
if ! command -v tshark >/dev/null 2>&1; then
  echo "skipped: tshark not installed"
  exit 77
fi
dir=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
cleanup() {
  [ -n "${cap:-}" ] && kill "$cap" 2>/dev/null
  [ -n "${ecu:-}" ] && kill "$ecu" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

tshark -i lo -f "tcp port $port" -w "$dir/doip.pcapng" >"$dir/tshark.log" 2>&1 &
cap=$!
for _ in $(seq 1 100); do
  grep -q "Capturing on" "$dir/tshark.log" 2>/dev/null && break
  if ! kill -0 "$cap" 2>/dev/null; then
    echo "skipped: tshark cannot capture on lo: $(cat "$dir/tshark.log")"
    exit 77
  fi
  sleep 0.1
done
# "Capturing on" comes before the capture runs; newer versions say when it has started.
for _ in $(seq 1 30); do
  grep -q "Capture started" "$dir/tshark.log" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
"$ecusim" doip --port "$port" --no-udp --seconds 60 >"$dir/ecusim.log" 2>&1 &
ecu=$!
for _ in $(seq 1 50); do grep -q listening "$dir/ecusim.log" && break; sleep 0.1; done

"$fennick" demo --bus doip --no-ecu --channel "doip:127.0.0.1:$port" >"$dir/demo.log" || {
  cat "$dir/demo.log"; echo "demo failed"; exit 1; }
sleep 1
kill -INT "$cap"; wait "$cap" 2>/dev/null; cap=""

read_fields() {
  tshark -r "$dir/doip.pcapng" -d "tcp.port==$port,doip" "$@" 2>/dev/null
}
doip=$(read_fields -Y doip | wc -l)
uds=$(read_fields -Y uds | wc -l)
malformed=$(read_fields -Y "_ws.malformed || _ws.expert.severity == error" | wc -l)
echo "DoIP packets: $doip, UDS packets: $uds, malformed or in error: $malformed"
read_fields -Y uds -T fields -e uds.sid | sort | uniq -c | head -20
[ "$doip" -gt 100 ] || { echo "too few DoIP packets"; exit 1; }
[ "$uds" -gt 100 ] || { echo "too few UDS packets"; exit 1; }
[ "$malformed" -eq 0 ] || { read_fields -Y "_ws.malformed || _ws.expert.severity == error" | head; exit 1; }
exit 0
