#!/usr/bin/env bash
# The command line against a stand-alone simulated DoIP entity in another process.
set -euo pipefail
ecusim="$1"
fennick="$2"
port=$((20000 + RANDOM % 20000))
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT
# Starts an entity on a port with extra options and waits until it listens.
start_entity() {
  local p="$1"
  shift
  "$ecusim" doip --port "$p" --no-udp --seconds 30 "$@" > "$dir/ecusim-$p.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    grep -q listening "$dir/ecusim-$p.log" 2>/dev/null && break
    sleep 0.1
  done
}
start_entity "$port"
"$fennick" demo --bus doip --no-ecu --channel "doip:127.0.0.1:$port"
out=$("$fennick" send --bus doip --no-ecu --channel "doip:127.0.0.1:$port" 22 F1 90)
echo "$out"
echo "$out" | grep -q "62 F1 90 46 45 4E 4E 49 43 4B"
# Functional requests with both programs' defaults: from the functional tester address,
# and in the standard's form, from the tester address to the functional target address.
out=$("$fennick" send --bus doip --no-ecu --channel "doip:127.0.0.1:$port" --functional 3E 00)
echo "$out"
echo "$out" | grep -q "response: 7E 00"
out=$("$fennick" send --bus doip --no-ecu --channel "doip:127.0.0.1:$port" --functional \
      --functional-target 0xE400 3E 00)
echo "$out"
echo "$out" | grep -q "response: 7E 00"
# Options the entity cannot honour are refused when it starts.
for bad in "--block-length 0x5000" "--nack 300" "--routing-code 256"; do
  # shellcheck disable=SC2086
  if "$ecusim" doip --port 0 --no-udp --seconds 1 $bad >/dev/null 2>&1; then
    echo "ecusim accepted $bad" >&2
    exit 1
  fi
done
# A refused routing activation shows its response code and text.
port2=$((port + 1))
start_entity "$port2" --routing-code 0x06
if out=$("$fennick" send --bus doip --no-ecu --channel "doip:127.0.0.1:$port2" 22 F1 90 2>&1); then
  echo "activation refused, yet the request went through" >&2
  exit 1
fi
echo "$out"
echo "$out" | grep -q "routing activation refused: response code 0x06 (Routing activation denied due to unsupported routing activation type)"
