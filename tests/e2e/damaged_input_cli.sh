#!/usr/bin/env bash
# Damaged module files, flow files and arguments as a user meets them on the
# command line: a damaged length is refused with its section and key and the
# program stays small; values that do not read as their type are named on
# stderr; usage errors exit with 2; outside text is printed escaped; help shows
# numbers, not raw bytes.
set -euo pipefail
fennick="$1"
ecusim="$2"
sample="$3"   # the sample module (Diagnostic.LOMC)
flows="$4"    # the sample flow file
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAILED: $*"; exit 1; }

# No raw control byte (other than line ends and tabs) in a file.
clean() { ! LC_ALL=C grep -q '[[:cntrl:]]' <(tr -d '\n\t' < "$1"); }

# The value of KEY in SECTION of the sample replaced by VALUE, into FILE.
damage() {
  awk -v s="[$1]" -v k="$2" -v v="$3" '
    $0 == s { in_s = 1; print; next }
    /^\[/ { in_s = 0 }
    in_s && index($0, k "=") == 1 { print k "=" v; next }
    { print }' "$sample" > "$4"
}

# A sanitizer build reserves far more address space than the limit allows, so there the
# commands run without it (the plain build checks the limit).
limit=(prlimit --as=1073741824)
[ -n "${FENNICK_SANITIZE:-}" ] && limit=()

# 1. A bit length of 2^31 - 8 under a 1 GiB address-space limit: refused with
#    section and key, the other services listed, exit code 0.
damage TfrmDiagnostics_ClearDiagnosticInformation_0_ReqPara0 FLength 2147483640 big.LOMC
"${limit[@]}" "$fennick" services big.LOMC > out.txt 2> err.txt ||
  fail "services on a damaged length: exit $? $(cat err.txt)"
grep -q 'big.LOMC: \[TfrmDiagnostics_ClearDiagnosticInformation_0_ReqPara0\] FLength=2147483640 is out of range \[0, 81920\]' err.txt ||
  fail "no error naming section and key: $(cat err.txt)"
grep -q 'Read VIN  *22 f1 90' out.txt || fail "the other services are not listed"
for key in FByteNum:TfrmDiagnostics_ReadDataByIdentifier_0_IDPara0:2147483647 \
           FLength:TfrmDiagnostics_ReadDataByIdentifier_0_ResPara0:-8; do
  IFS=: read -r k s v <<< "$key"
  damage "$s" "$k" "$v" d.LOMC
  "${limit[@]}" "$fennick" services d.LOMC > /dev/null 2> err.txt || fail "$k=$v: exit $?"
  grep -q "\[$s\] $k=$v is out of range" err.txt || fail "$k=$v not named: $(cat err.txt)"
done

# 2. Warnings of the host reach stderr of "service" (and everything else with
#    --verbose): unreadable values, unknown type names, a file that is no ini file.
while IFS='|' read -r section key value expect; do
  damage "$section" "$key" "$value" w.LOMC
  "$fennick" service w.LOMC "Read VIN" > out.txt 2> err.txt || true
  grep -qF "warning: w.LOMC: [$section] $key=$value $expect" err.txt ||
    fail "$key=$value: no warning '$expect' on stderr: $(cat err.txt)"
done << 'EOF'
TfrmDiagnostics_EcuReset|SubServiceCount|abc|is not a number
TfrmDiagnostics_ReadDataByIdentifier_0_ResPara0|FDataType|ascii|is not a value type
TfrmDiagnostics_ReadDataByIdentifier_0_IDPara0|FDefaultValue|F190|is not a number
TfrmDiagnostics_TP_Parameter|FRequestID|7E0h|is not a number
EOF
printf '{\n  "services": []\n}\n' > json.LOMC
"$fennick" service json.LOMC "Read VIN" > /dev/null 2> err.txt && fail "a JSON file had a service"
grep -q "warning: json.LOMC:1: '{' is neither \[Section\] nor Key=Value" err.txt ||
  fail "a JSON module file gave no warning: $(cat err.txt)"
"$fennick" service "$sample" "Read VIN" > /dev/null 2> err.txt
test ! -s err.txt || fail "the sample module gave log lines: $(cat err.txt)"
"$fennick" flow run "$flows" --flow Identification > /dev/null 2> err.txt
! grep -q 'start executing' err.txt || fail "information lines without --verbose"
"$fennick" flow run "$flows" --flow Identification --verbose > /dev/null 2> err.txt
grep -q 'Read VIN: start executing' err.txt || fail "--verbose printed no information line"

# 3. Usage errors exit with 2; the refused text is echoed escaped.
set +e
"$fennick" service missing.LOMC "Read VIN" 2> err.txt; rc=$?
test $rc -eq 2 || fail "missing module file: exit $rc"
"$fennick" send --unlock-level 2 22 F1 90 2> err.txt; rc=$?
test $rc -eq 2 || fail "even unlock level: exit $rc"
grep -q 'not an odd requestSeed level' err.txt || fail "even level: $(cat err.txt)"
"$fennick" flash --level 4 "$sample" --addr 0 2> /dev/null; rc=$?
test $rc -eq 2 || fail "even flash level: exit $rc"
"$fennick" send $'22\x1b[2J\x07' 2> err.txt; rc=$?
test $rc -eq 2 || fail "bad bytes: exit $rc"
grep -qF '\x1B[2J\x07' err.txt || fail "control bytes not shown escaped: $(cat -v err.txt)"
clean err.txt || fail "raw control bytes on stderr: $(cat -v err.txt)"
"$fennick" service $'no\x01such.LOMC' X 2> err.txt; rc=$?
test $rc -eq 2 || fail "missing file with a control byte: exit $rc"
clean err.txt || fail "raw control bytes in the usage error: $(cat -v err.txt)"
set -e
damage TfrmDiagnostics_ReadDataByIdentifier_0 FServiceName $'Evil\x1b[2Jname' e.LOMC
"$fennick" services e.LOMC > out.txt
clean out.txt || fail "a service name's control bytes reached the terminal: $(cat -v out.txt)"
grep -qF 'Evil\x1B[2Jname' out.txt || fail "the service name is not shown escaped"

# 4. Help shows numbers: levels and the simulated ECU's addresses in hex.
"$fennick" send --help > help.txt
"$fennick" flash --help >> help.txt
clean help.txt || fail "control bytes in the help: $(cat -v help.txt)"
grep -q -- '--unlock-level.*=0$' help.txt || fail "--unlock-level default: $(grep unlock help.txt)"
grep -q -- '--level.*=0x01$' help.txt || fail "--level default: $(grep -- --level help.txt)"
"$ecusim" doip --help > ehelp.txt
grep -q -- '--logical-address.*=0x1001' ehelp.txt || fail "ecusim logical address not in hex"
grep -q -- '--functional-tester.*=0x0E81' ehelp.txt || fail "ecusim tester address not in hex"
grep -q -- '--functional-address.*=0xE400' ehelp.txt || fail "ecusim functional address not in hex"

# 5. Flows: a missing data file names the flow file's folder, and "flow list"
#    fails; a missing key library names the directory and the option.
mkdir alone
cp "$flows" alone/
set +e
"$fennick" flow list alone/$(basename "$flows") > out.txt 2> err.txt; rc=$?
set -e
test $rc -ne 0 || fail "flow list with a missing data file exited 0"
grep -qF "data file ../multiblock.hex not found: multiblock.hex (names are relative to the flow file's folder alone)" err.txt ||
  fail "the flow file's folder is not named: $(cat err.txt)"
set +e
"$fennick" flow run "$flows" --key-dir "$work/nokeys" > out.txt 2> err.txt; rc=$?
set -e
test $rc -ne 0 || fail "a flow without its key library passed"
grep -q "key library SeedKey_UserDef.mp not found in $work/nokeys (set the directory with --key-dir)" err.txt ||
  fail "missing key library: $(cat err.txt)"

# 6. One block is "1 block".
head -c 100 /dev/zero > one.bin
"$fennick" flash one.bin --addr 0x10000 > out.txt
grep -q 'transfer data (1 block): ok' out.txt || fail "$(cat out.txt)"
echo "damaged input handled"
