#!/usr/bin/env bash
# The command line against a stand-alone simulated DoIP entity in another process.
set -euo pipefail
ecusim="$1"
fennick="$2"
port=$((20000 + RANDOM % 20000))
"$ecusim" doip --port "$port" --no-udp --seconds 30 > /tmp/ecusim-$$.log 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f /tmp/ecusim-$$.log' EXIT
for _ in $(seq 1 50); do
  grep -q listening /tmp/ecusim-$$.log 2>/dev/null && break
  sleep 0.1
done
"$fennick" demo --bus doip --no-ecu --channel "doip:127.0.0.1:$port"
out=$("$fennick" send --bus doip --no-ecu --channel "doip:127.0.0.1:$port" 22 F1 90)
echo "$out"
echo "$out" | grep -q "62 F1 90 46 45 4E 4E 49 43 4B"
