/*
 * Builds the inputs of the configured-service tests. kLampDbJson is a fixed database with one base
 * variant and one ECU variant in the converter's JSON form. LampPpdx wraps a JSON text and its
 * source file name into the byte layout of a ".ppdx" cache. LampPpdx writes every count and length
 * through PutI32, so each takes four bytes, lowest first. The two parts do not depend on each
 * other: a test passes kLampDbJson, or an edited copy of it, to LampPpdx when it needs the cache
 * form.
 */
#include "services/LampDb.h"

namespace {

// Appends AValue as four bytes, least significant first. The cast to uint32_t keeps the
// two's-complement bits, so -1 appends FF FF FF FF and 0x7EA appends EA 07 00 00.
void PutI32(std::string& AOut, int32_t AValue) {
  const auto u = static_cast<uint32_t>(AValue);
  // Shifting by 0, 8, 16 and 24 and masking with 0xFF picks out one byte per pass.
  for (int i = 0; i < 4; ++i) AOut += static_cast<char>((u >> (8 * i)) & 0xFF);
}

}  // namespace

// The layout is a leading 1, the length and bytes of ASource, the length and bytes of AJson, and
// then a closing 0. With the default "Lamp.pdx" the result starts 01 00 00 00 08 00 00 00 followed
// by the eight characters of the name, and it is always 24 bytes longer than AJson plus ASource's
// extra length beyond 8.
std::string LampPpdx(const std::string& AJson, const std::string& ASource) {
  std::string s;
  // The leading word is always 1; nothing passed in changes it.
  PutI32(s, 1);
  // Lengths are the byte counts of the strings as given; no terminator is written after either
  // string.
  PutI32(s, static_cast<int32_t>(ASource.size()));
  s += ASource;
  PutI32(s, static_cast<int32_t>(AJson.size()));
  s += AJson;
  // A final zero word follows the JSON, so the last four bytes of the result are always 00 00 00
  // 00.
  PutI32(s, 0);
  return s;
}

// Each coded value holds the bytes of a request or response head as one integer, most significant
// first where FIsMotorola is set. For example, 2228482 is 0x220102 for ReadTemp's 22 01 02, 16000
// is 0x3E80, 34304 is 0x8600, 20481 is 0x5001, 61840 is 0xF190, 6422786 is 0x620102, 4353 is
// 0x1101 and 20737 is 0x5101. DOP_Temp applies factor 1 and offset -40. DOP_NRC maps codes 17 and
// 49 to texts. EV_Lamp2 reaches BV_Lamp through FParentRefs and overrides only CP_CanPhysReqId,
// giving 0x7E4 against the base's 0x7E2.
const char* const kLampDbJson = R"JSON({
"FID": "DB_Lamp", "FShortName": "LampDB", "FLongName": "Lamp database", "FModelVersion": "2.2.0",
"FDiagLayerContainer": {
 "FID": "DLC_Lamp", "FShortName": "Lamp", "FLongName": "Lamp container",
 "FBaseVariants": {"FBaseVariantList": [
  {"FID": "BV_Lamp", "FShortName": "Lamp", "FLongName": "Lamp ECU",
   "FCOMParamRefs": [{"FIDRef": "ISO_15765_2.CP_CanPhysReqId", "FValue": "0x7E2"},
                     {"FIDRef": "ISO_15765_2.CP_CanRespUSDTId", "FValue": "0x7EA"}],
   "FDiagDataDictionarySpec": {"FDataObjectProps": {"FDataObjectPropList": [
    {"FID": "DOP_U16", "FShortName": "U16", "FLongName": "Word", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}},
    {"FID": "DOP_Name4", "FShortName": "Name4", "FLongName": "Name", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 4, "FBitLength": 32, "FBaseTypeEncoding": 7}},
    {"FID": "DOP_Temp", "FShortName": "Temp", "FLongName": "Temperature",
     "FCompMethod": {"FCategory": 1, "FCompuInternlToPhys": [{"FFactor": 1, "FOffset": -40, "FDenominator": 1}]},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8, "FIsMotorola": true}},
    {"FID": "DOP_NRC", "FShortName": "NRC", "FLongName": "Response code",
     "FCompMethod": {"FCategory": 3, "FCompuInternlToPhys": [
       {"FLowerLimit": 17, "FUpperLimit": 17, "FCompuConst": "serviceNotSupported"},
       {"FLowerLimit": 49, "FUpperLimit": 49, "FCompuConst": "requestOutOfRange"}]},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8, "FIsMotorola": true}}]}},
   "FRequests": [
    {"FID": "RQ_Default", "FShortName": "RqDefault", "FLongName": "Default session", "FServiceID": 16, "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 16,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "Session", "FLongName": "Session", "FXSIType": 2, "FBytePosition": 1, "FCodedValue": 1,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}}]},
    {"FID": "RQ_ReadDID", "FShortName": "RqReadDID", "FLongName": "Read identifier", "FServiceID": 34, "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 34,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "DID", "FLongName": "Identifier", "FXSIType": 0, "FBytePosition": 1,
      "FDOPRef": {"FIdRef": "DOP_U16"}}]},
    {"FID": "RQ_ReadTemp", "FShortName": "RqReadTemp", "FLongName": "Read temperature", "FServiceID": 34, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 2228482,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}}]},
    {"FID": "RQ_Tester", "FShortName": "RqTester", "FLongName": "Tester present", "FServiceID": 62, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 16000,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]},
    {"FID": "RQ_Subscribe", "FShortName": "RqSubscribe", "FLongName": "Subscribe", "FServiceID": 134, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 34304,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]}],
   "FPosResponses": [
    {"FID": "PR_Default", "FShortName": "PrDefault", "FLongName": "Session started", "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 20481,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]},
    {"FID": "PR_ReadDID", "FShortName": "PrReadDID", "FLongName": "Identifier record", "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 98,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "DID", "FLongName": "Identifier", "FXSIType": 2, "FBytePosition": 1, "FCodedValue": 61840,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}},
     {"FShortName": "Name", "FLongName": "Lamp name", "FXSIType": 0, "FBytePosition": 3,
      "FDOPRef": {"FIdRef": "DOP_Name4"}}]},
    {"FID": "PR_ReadTemp", "FShortName": "PrReadTemp", "FLongName": "Temperature record", "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 6422786,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}},
     {"FShortName": "Temp", "FLongName": "Lamp temperature", "FXSIType": 0, "FBytePosition": 3,
      "FDOPRef": {"FIdRef": "DOP_Temp"}}]}],
   "FNegResponses": [
    {"FID": "NR_Generic", "FShortName": "NrGeneric", "FLongName": "Negative response", "FParams": [
     {"FShortName": "SID", "FLongName": "Negative SID", "FXSIType": 2, "FCodedValue": 127,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "RqSID", "FLongName": "Request SID", "FXSIType": 2, "FBytePosition": 1, "FCodedValue": 34,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "NRC", "FLongName": "Response code", "FXSIType": 0, "FBytePosition": 2,
      "FDOPRef": {"FIdRef": "DOP_NRC"}}]}],
   "FDiagComms": [
    {"FID": "S_Default", "FShortName": "DefaultSession", "FLongName": "Default session",
     "FAddressing": 2,
     "FRequestRef": {"FIdRef": "RQ_Default"}, "FPosResponseRefs": [{"FIdRef": "PR_Default"}]},
    {"FID": "S_Subscribe", "FShortName": "Subscribe", "FLongName": "Subscribe to events",
     "FAddressing": 1, "FRequestRef": {"FIdRef": "RQ_Subscribe"}},
    {"FID": "S_ReadDID", "FShortName": "ReadDID", "FLongName": "Read identifier", "FAddressing": 1,
     "FRequestRef": {"FIdRef": "RQ_ReadDID"}, "FPosResponseRefs": [{"FIdRef": "PR_ReadDID"}],
     "FNegResponseRefs": [{"FIdRef": "NR_Generic"}]},
    {"FID": "S_ReadTemp", "FShortName": "ReadTemp", "FLongName": "Read temperature", "FAddressing": 1,
     "FRequestRef": {"FIdRef": "RQ_ReadTemp"}, "FPosResponseRefs": [{"FIdRef": "PR_ReadTemp"}],
     "FNegResponseRefs": [{"FIdRef": "NR_Generic"}]},
    {"FID": "S_Tester", "FShortName": "TesterPresent", "FLongName": "Tester present",
     "FAddressing": 0, "FRequestRef": {"FIdRef": "RQ_Tester"}}]}
 ]},
 "FECUVariants": {"FECUVariantList": [
  {"FID": "EV_Lamp2", "FShortName": "Lamp2", "FLongName": "Lamp ECU v2",
   "FParentRefs": [{"FIDRef": "BV_Lamp", "FXSIType": "BASE-VARIANT-REF"}],
   "FCOMParamRefs": [{"FIDRef": "ISO_15765_2.CP_CanPhysReqId", "FValue": "0x7E4"}],
   "FRequests": [
    {"FID": "RQ_Reset", "FShortName": "RqReset", "FLongName": "Hard reset", "FServiceID": 17, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 4353,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]}],
   "FPosResponses": [
    {"FID": "PR_Reset", "FShortName": "PrReset", "FLongName": "Reset done", "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 20737,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]}],
   "FDiagComms": [
    {"FID": "S_Reset", "FShortName": "HardReset", "FLongName": "Hard reset", "FAddressing": 1,
     "FRequestRef": {"FIdRef": "RQ_Reset"}, "FPosResponseRefs": [{"FIdRef": "PR_Reset"}]}]}
 ]}
}
})JSON";
