#!/usr/bin/env bash
# The database commands as a user runs them: import the sample PDX, list its
# variants, and read every identifier of the sample from the simulated ECU on
# CAN and DoIP with the physical values and units the database defines.
set -euo pipefail
fennick="$1"
pdx="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
module="$work/data dir"

out=$("$fennick" db import "$pdx" --module "$module")
echo "$out"
echo "$out" | grep -q "^Parsing FennickSim.odx-d"
echo "$out" | grep -q "^Successfully parsed: "
test -f "$module/Diagnostic/Diagnostic100/FennickSim.ppdx"

out=$("$fennick" db variants --module "$module")
echo "$out"
echo "$out" | grep -q "^0  FennickSim .*BASE-VARIANT .*Fennick simulated ECU (21 services)"
echo "$out" | grep -q "^1  FennickSim_App .*ECU-VARIANT .*application 01.00.00"

out=$("$fennick" db services --module "$module" --variant FennickSim_App)
echo "$out" | grep -q "ReadSoftwareVersion .* 22  overwritten"

expect() {  # service, bus, expected line of the decoded response, [PARAM=VALUE]
  local got
  got=$("$fennick" db send "$1" ${4:+"$4"} --module "$module" --variant 1 --bus "$2")
  echo "$got"
  echo "$got" | grep -qF -- "$3" || { echo "missing: $3"; exit 1; }
}
for bus in can doip; do
  expect ReadVIN $bus "Vehicle identification number = FENNICKSIM0000001"
  expect ReadSerialNumber $bus "ECU serial number = ECUSIM00000001"
  expect ReadPartNumber $bus "Spare part number = FNK-ECUSIM-01"
  expect ReadSoftwareVersion $bus "Software version = 01.00.00"
  expect ReadActiveSession $bus "Active diagnostic session = Default"
  expect ReadOutputValue $bus "Output value = 0 %"
  expect ReadPeriodicOutputValue $bus "Output value (periodic identifier 00) = 0 %"
  expect ReadPeriodicActiveSession $bus "Active session (periodic identifier 01) = Default"
  expect ExtendedSession_Start $bus "P2* server max = 5000 ms"
  expect ReadDTCByStatusMask $bus "Trouble code = Internal control module software incompatibility" \
    StatusMask=255
done

# A negative response: exit code 1 and the decoded response code.
set +e
out=$("$fennick" db send WriteVIN VIN=WDB00000000000001 --module "$module")
rc=$?
set -e
echo "$out"
test "$rc" -eq 1
echo "$out" | grep -q "Negative response code = requestOutOfRange"

# A parameter the request does not have: exit code 2 and its parameters.
set +e
"$fennick" db send ReadDTCByStatusMask Colour=blue --module "$module" 2> "$work/err"
rc=$?
set -e
cat "$work/err"
test "$rc" -eq 2
grep -q "StatusMask" "$work/err"
# A value the parameter refuses (the mask is one byte): exit code 2, nothing sent.
set +e
out=$("$fennick" db send ReadDTCByStatusMask StatusMask=300 --module "$module" 2> "$work/err")
rc=$?
set -e
cat "$work/err"
test "$rc" -eq 2
grep -q "'300' is no valid value of DTC status mask" "$work/err"
test -z "$out"

# The services per service class, and a service without a response.
out=$("$fennick" db services --module "$module" --variant 1)
echo "$out" | grep -A1 "^  TesterPresent (3E)" | grep -q "^    TesterPresent "
# A variant whose database gives no CAN identifiers: refused with the
# identifiers to give, instead of sending on whatever the transport holds.
sed -e '/CP_CanPhysReqId" DOCREF/,/<\/COMPARAM-REF>/d' \
  -e '/CP_CanRespUSDTId" DOCREF/,/<\/COMPARAM-REF>/d' \
  "$(dirname "$pdx")/odx/FennickSim.odx-d" > "$work/NoIds.odx-d"
"$fennick" db import "$work/NoIds.odx-d" --module "$work/noids" > /dev/null 2>&1
set +e
out=$("$fennick" db send ReadVIN --module "$work/noids" --variant 1 --bus can 2> "$work/err")
rc=$?
set -e
cat "$work/err"
test "$rc" -eq 2
grep -q "variant 'FennickSim_App' gives no CAN identifier: CP_CanPhysReqId (--tx-id) CP_CanRespUSDTId (--rx-id)" "$work/err"
test -z "$out"
echo "db commands: ok"
