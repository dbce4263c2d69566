#!/bin/sh
# Rebuilds examples/FennickSim.pdx from the ODX documents in examples/odx/.
# Run it after editing them; a test checks that the package holds the same files.
set -e
cd "$(dirname "$0")/../examples/odx"
rm -f ../FennickSim.pdx
cmake -E tar cf ../FennickSim.pdx --format=zip FennickSim.odx-d UDS_On_CAN.odx-c ISO_15765_2.odx-cs FennickSim.odx-f FennickSim.odx-v
