#!/usr/bin/env bash
# Bus recordings as a user makes them: a demo recorded to ASC, candump log and
# pcap at once, conversion between the three, a damaged line reported, and a
# replay of the tester's frames onto the bus.
set -euo pipefail
fennick="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$fennick" demo --asc x.asc --candump x.log --pcap x.pcap > demo.out
grep -q "^date " x.asc
grep -q "^base hex  timestamps absolute$" x.asc
grep -q "^Begin Triggerblock " x.asc
tail -n 1 x.asc | grep -q "^End TriggerBlock$"
# The tester's requests are Tx, the ECU's answers Rx, in both text formats.
grep -Eq "^ +[0-9]+\.[0-9]{6} 1  7E0 +Tx   d 8 02 10 03" x.asc
grep -Eq "^ +[0-9]+\.[0-9]{6} 1  7E8 +Rx   d 8 " x.asc
grep -Eq "^\([0-9]+\.[0-9]{6}\) can0 7E0#021003[0-9A-F]{10} T$" x.log
grep -Eq "^\([0-9]+\.[0-9]{6}\) can0 7E8#[0-9A-F]{16} R$" x.log
frames=$(wc -l < x.log)
test "$(grep -c ' [RT]x ' x.asc)" -eq "$frames"

"$fennick" demo --bus canfd --asc fd.asc --candump fd.log > /dev/null
grep -Eq "^ +[0-9]+\.[0-9]{6} CANFD +1 Tx +7E0 " fd.asc
grep -Eq "^\([0-9]+\.[0-9]{6}\) can0 7E0##[0-9A-F]+ T$" fd.log

# Conversion keeps every frame and time stamp: round the three formats back to
# the same pcap bytes, and from ASC to the candump log recorded beside it.
"$fennick" trace convert x.pcap a.asc | grep -q "^$frames frames written to a.asc (ASC)$"
"$fennick" trace convert a.asc a.log > /dev/null
"$fennick" trace convert a.log b.pcap > /dev/null
cmp x.pcap b.pcap
"$fennick" trace convert x.asc y.log > /dev/null
cmp x.log y.log
"$fennick" trace convert fd.asc fd2.log > /dev/null
cmp fd.log fd2.log

# A damaged line is named, counted and skipped; the rest converts.
{ head -n 2 x.log; echo "(12.5) can0 7E0#0G"; tail -n +3 x.log; } > damaged.log
out=$("$fennick" trace convert damaged.log d.asc 2>&1)
echo "$out" | grep -q "damaged.log:3: data '0G' is not pairs of hex digits"
echo "$out" | grep -q "damaged.log: 1 line skipped"
echo "$out" | grep -q "^$frames frames written to d.asc"

# A name without a known extension is a usage error, in words.
set +e
out=$("$fennick" trace convert x.log x.txt 2>&1)
rc=$?
set -e
test "$rc" -eq 2
echo "$out" | grep -q "x.txt: unknown trace format"

# Replay sends the recording's Tx frames; recorded again, they are the Tx frames.
sent=$(grep -c " T$" x.log)
"$fennick" trace replay x.asc --speed 4 --candump r.log | grep -q "replayed $sent frames"
test "$(grep -c " T$" r.log)" -eq "$sent"
grep -q " R$" r.log
# pcap has no direction: replay refuses in words unless told to send every frame.
set +e
out=$("$fennick" trace replay x.pcap 2>&1)
rc=$?
set -e
test "$rc" -eq 1
echo "$out" | grep -q "has no Tx frames to replay"
echo "trace CLI: ok"
