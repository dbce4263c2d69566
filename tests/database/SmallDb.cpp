// A small hand-written database in the converter's JSON form: shared data
// used by two base variants, a functional group they inherit from, and an ECU
// variant that inherits from the second base variant and overrides a service.
#include "database/SmallDb.h"

// Builds, as one raw JSON string, a small diagnostic database in the converter's JSON form for the
// database tests to load. One shared-data block holds the data object props (plain, text-table,
// linear, string and length-keyed byte field), structures, a table keyed by identifier, a
// multiplexer, end-of-PDU and dynamic-length fields, and a DTC prop. A functional group under the
// UDS protocol supplies a request, responses and a negative response that both base variants
// inherit. The Door base variant references those shared objects across documents by FDocRef. The
// SeatV2 ECU variant redefines the short name SeatPos with a 16-bit prop and overrides S_ReadSeat
// with references into BV_Seat.
const char* const kSmallDbJson = R"JSON({
"FID": "DB_Door", "FShortName": "DoorDB", "FLongName": "Door database", "FModelVersion": "2.2.0",
"FDiagLayerContainer": {
 "FID": "DLC_Door", "FShortName": "Door", "FLongName": "Door container",
 "FECUSharedDatas": {"FECUSharedDataList": [{
  "FID": "SD_Common", "FShortName": "Common", "FLongName": "Common data",
  "FDiagDataDictionarySpec": {
   "FDataObjectProps": {"FDataObjectPropList": [
    {"FID": "DOP_U8", "FShortName": "U8", "FLongName": "Byte", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8, "FIsMotorola": true}},
    {"FID": "DOP_U16", "FShortName": "U16", "FLongName": "Word", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}},
    {"FID": "DOP_NRC", "FShortName": "NRC", "FLongName": "Response code",
     "FCompMethod": {"FCategory": 3, "FCompuInternlToPhys": [
       {"FLowerLimit": 17, "FUpperLimit": 17, "FCompuConst": "serviceNotSupported"},
       {"FLowerLimit": 49, "FUpperLimit": 49, "FCompuConst": "requestOutOfRange"}]},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8, "FIsMotorola": true}},
    {"FID": "DOP_Name4", "FShortName": "Name4", "FLongName": "Name", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 4, "FBitLength": 32, "FBaseTypeEncoding": 7}},
    {"FID": "DOP_Temp", "FShortName": "Temp", "FLongName": "Temperature",
     "FCompMethod": {"FCategory": 1, "FCompuInternlToPhys": [{"FFactor": 1, "FOffset": -40, "FDenominator": 1}]},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8, "FIsMotorola": true}},
    {"FID": "DOP_TabKey", "FShortName": "TabKey", "FLongName": "Identifier",
     "FCompMethod": {"FCategory": 3, "FCompuInternlToPhys": [
       {"FLowerLimit": 61840, "FUpperLimit": 61840, "FCompuConst": "VIN"},
       {"FLowerLimit": 258, "FUpperLimit": 258, "FCompuConst": "Temp"}]},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}},
    {"FID": "DOP_Len", "FShortName": "LenDop", "FLongName": "Length", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8, "FIsMotorola": true}},
    {"FID": "DOP_Bytes", "FShortName": "PLBytes", "FLongName": "Payload", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 2, "FBaseDataType": 7, "FBitLength": 8,
                        "FLengthKeyRef": {"FIdRef": "P_Len"}}}
   ]},
   "FDataStructs": {"FDataStructureList": [
    {"FID": "STR_A", "FShortName": "StrA", "FLongName": "Case A", "FParams": [
      {"FID": "P_a", "FShortName": "a", "FLongName": "A value", "FXSIType": 0, "FBytePosition": 0,
       "FDOPRef": {"FIdRef": "DOP_U8"}}]},
    {"FID": "STR_B", "FShortName": "StrB", "FLongName": "Word item", "FParams": [
      {"FID": "P_b", "FShortName": "b", "FLongName": "B value", "FXSIType": 0, "FBytePosition": 0,
       "FDOPRef": {"FIdRef": "DOP_U16"}}]},
    {"FID": "STR_Name", "FShortName": "StrName", "FLongName": "Name record", "FParams": [
      {"FID": "P_name", "FShortName": "name", "FLongName": "Name", "FXSIType": 0, "FBytePosition": 0,
       "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_Name4"}}]},
    {"FID": "STR_Temp", "FShortName": "StrTemp", "FLongName": "Temperature record", "FParams": [
      {"FID": "P_temp", "FShortName": "temp", "FLongName": "Temperature", "FXSIType": 0,
       "FBytePosition": 0, "FDOPRef": {"FIdRef": "DOP_Temp"}}]},
    {"FID": "STR_Pair", "FShortName": "StrPair", "FLongName": "Pair", "FParams": [
      {"FID": "P_x", "FShortName": "x", "FLongName": "X", "FXSIType": 0, "FBytePosition": 0,
       "FDOPRef": {"FIdRef": "DOP_U8"}},
      {"FID": "P_y", "FShortName": "y", "FLongName": "Y", "FXSIType": 0, "FBytePosition": 1,
       "FDOPRef": {"FIdRef": "DOP_U16"}}]},
    {"FID": "STR_Two", "FShortName": "StrTwo", "FLongName": "Two bytes", "FParams": [
      {"FID": "P_p", "FShortName": "p", "FLongName": "P", "FXSIType": 0, "FBytePosition": 0,
       "FDOPRef": {"FIdRef": "DOP_U8"}},
      {"FID": "P_q", "FShortName": "q", "FLongName": "Q", "FXSIType": 0, "FBytePosition": 1,
       "FDOPRef": {"FIdRef": "DOP_U8"}}]},
    {"FID": "STR_DtcRecord", "FShortName": "StrDtc", "FLongName": "DTC record", "FParams": [
      {"FID": "P_dtc", "FShortName": "dtc", "FLongName": "DTC", "FXSIType": 0, "FBytePosition": 0,
       "FDOPRef": {"FIdRef": "DTC_Door"}},
      {"FID": "P_status", "FShortName": "status", "FLongName": "Status", "FXSIType": 0,
       "FBytePosition": 3, "FDOPRef": {"FIdRef": "DOP_U8"}}]}
   ]},
   "FTables": {"FTableList": [
    {"FID": "TAB_DID", "FShortName": "Dids", "FLongName": "Identifiers",
     "FKeyDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_TabKey"},
     "FTableRows": [
      {"FID": "ROW_VIN", "FShortName": "VIN", "FKey": "61840",
       "FStructureRef": {"FDocRef": "SD_Common", "FIdRef": "STR_Name"}},
      {"FID": "ROW_Temp", "FShortName": "Temp", "FKey": "258", "FStructureRef": {"FIdRef": "STR_Temp"}}]}
   ]},
   "FMuxs": {"FMuxList": [
    {"FID": "MUX_Mode", "FShortName": "Mode", "FLongName": "Routine mode", "FBytePosition": 1,
     "FSwitchKey": {"FBytePosition": 0, "FBitPosition": 0, "FDopRef": {"FIdRef": "DOP_U8"}},
     "FCases": [
      {"FShortName": "CaseA", "FLongName": "Mode A", "FLowerLimit": "1", "FUpperLimit": "1",
       "FStrctureRef": {"FIdRef": "STR_A"}},
      {"FShortName": "CaseB", "FLongName": "Mode B", "FLowerLimit": "2", "FUpperLimit": "3",
       "FStrctureRef": {"FIdRef": "STR_B"}}]}
   ]},
   "FEndOfPDUFields": {"FEndOfPDUFieldList": [
    {"FID": "EOP_Pairs", "FShortName": "Pairs", "FLongName": "Pairs", "FMinNumberOfItems": 1,
     "FBasicStructRef": {"FIdRef": "STR_Pair"}},
    {"FID": "EOP_Dtcs", "FShortName": "Dtcs", "FLongName": "DTC records",
     "FBasicStructRef": {"FIdRef": "STR_DtcRecord"}}
   ]},
   "FDynamicLengthFields": {"FDynamicLengthFieldList": [
    {"FID": "DLF_Words", "FShortName": "Words", "FLongName": "Words", "FOffSet": 1,
     "FBasicStructRef": {"FIdRef": "STR_B"},
     "FDetermineNumberOfItems": {"FBytePosition": 0, "FDopRef": {"FIdRef": "DOP_U8"}}}
   ]},
   "FDTC_DOPs": {"FDTCDopList": [
    {"FID": "DTC_Door", "FShortName": "DoorDtc", "FLongName": "Door DTC", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true},
     "FDTCs": [{"FID": "DTC_Ajar", "FShortName": "Ajar", "FTroubleCode": 11259375,
                "FDisplayTroubleCode": "B2BCDEF", "FText": "Door ajar"}]}
   ]}
  }
 }]},
 "FProtocols": {"FProtocolList": [
  {"FID": "PR_UDS", "FShortName": "UDS", "FLongName": "UDS protocol",
   "FCOMParamRefs": [{"FIDRef": "ISO_15765_2.CP_StMin", "FValue": "5"}]}
 ]},
 "FFunctionalGroups": {"FFunctionalGroupList": [
  {"FID": "FG_Body", "FShortName": "Body", "FLongName": "Body group",
   "FParentRefs": [{"FIDRef": "PR_UDS", "FXSIType": "PROTOCOL-REF"}],
   "FCOMParamRefs": [{"FIDRef": "ISO_15765_2.CP_CanPhysReqId", "FValue": "0x7E0"}],
   "FRequests": [
    {"FID": "RQ_ReadVIN_FG", "FShortName": "RqReadVin", "FLongName": "Read VIN", "FServiceID": 34, "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 34,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "DID", "FLongName": "Identifier", "FXSIType": 2, "FBytePosition": 1, "FCodedValue": 61840,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]}],
   "FPosResponses": [
    {"FID": "PR_ReadVIN_FG", "FShortName": "PrReadVin", "FLongName": "VIN", "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 98,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}}]}],
   "FNegResponses": [
    {"FID": "NR_Generic", "FShortName": "NrGeneric", "FLongName": "Negative response", "FParams": [
     {"FShortName": "SID", "FLongName": "Negative SID", "FXSIType": 2, "FCodedValue": 127,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "RqSID", "FLongName": "Request SID", "FXSIType": 5, "FBytePosition": 1, "FByteLength": 1},
     {"FShortName": "NRC", "FLongName": "Response code", "FXSIType": 0, "FBytePosition": 2,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_NRC"}}]}],
   "FDiagComms": [
    {"FID": "S_ReadVIN", "FShortName": "ReadVIN", "FLongName": "Read VIN (group)",
     "FRequestRef": {"FIdRef": "RQ_ReadVIN_FG"}, "FPosResponseRefs": [{"FIdRef": "PR_ReadVIN_FG"}],
     "FNegResponseRefs": [{"FIdRef": "NR_Generic"}]},
    {"FID": "S_Reset", "FShortName": "Reset", "FLongName": "ECU reset",
     "FRequestRef": {"FIdRef": "RQ_ReadVIN_FG"}, "FNegResponseRefs": [{"FIdRef": "NR_Generic"}]}
   ]}
 ]},
 "FBaseVariants": {"FBaseVariantList": [
  {"FID": "BV_Door", "FShortName": "Door", "FLongName": "Door ECU",
   "FParentRefs": [{"FIDRef": "FG_Body", "FXSIType": "FUNCTIONAL-GROUP-REF"}],
   "FImportRefs": [{"FDocRef": "SD_Common", "FIdRef": "SD_Common"}],
   "FCOMParamRefs": [{"FIDRef": "ISO_15765_2.CP_CanPhysReqId", "FValue": "0x7E1"}],
   "FRequests": [
    {"FID": "RQ_ReadVIN", "FShortName": "RqReadVin", "FLongName": "Read VIN", "FServiceID": 34, "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 34,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "DID", "FLongName": "Identifier", "FXSIType": 2, "FBytePosition": 1, "FCodedValue": 61840,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]},
    {"FID": "RQ_WriteTable", "FShortName": "RqWriteTable", "FLongName": "Write by table", "FServiceID": 46, "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 46,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FID": "P_Key", "FShortName": "Key", "FLongName": "Identifier", "FXSIType": 6, "FBytePosition": 1,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "TAB_DID"}},
     {"FShortName": "Data", "FLongName": "Record", "FXSIType": 7, "FBytePosition": 3,
      "FDOPRef": {"FIdRef": "P_Key"}}]},
    {"FID": "RQ_Routine", "FShortName": "RqRoutine", "FLongName": "Start routine", "FServiceID": 49, "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 12545,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}},
     {"FShortName": "Mode", "FLongName": "Mode", "FXSIType": 0, "FBytePosition": 2,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "MUX_Mode"}}]},
    {"FID": "RQ_WritePairs", "FShortName": "RqWritePairs", "FLongName": "Write pairs", "FServiceID": 46, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 3076352,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}},
     {"FShortName": "Pairs", "FLongName": "Pairs", "FXSIType": 0, "FBytePosition": 3,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "EOP_Pairs"}}]},
    {"FID": "RQ_WriteWords", "FShortName": "RqWriteWords", "FLongName": "Write words", "FServiceID": 46, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 3076608,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}},
     {"FShortName": "Words", "FLongName": "Words", "FXSIType": 0, "FBytePosition": 3,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DLF_Words"}}]},
    {"FID": "RQ_WriteLen", "FShortName": "RqWriteLen", "FLongName": "Write sized", "FServiceID": 46, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 3076864,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}},
     {"FID": "P_Len", "FShortName": "Len", "FLongName": "Length in bits", "FXSIType": 4, "FBytePosition": 3,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_Len"}},
     {"FShortName": "Data", "FLongName": "Payload", "FXSIType": 0, "FDynamicBytePosition": true,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_Bytes"}},
     {"FShortName": "Tail", "FLongName": "Tail", "FXSIType": 0, "FDynamicBytePosition": true,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_U8"}}]},
    {"FID": "RQ_Struct", "FShortName": "RqStruct", "FLongName": "Write struct", "FServiceID": 46, "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 46,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "Sub", "FLongName": "Sub", "FXSIType": 2, "FBytePosition": 1, "FCodedValue": 1,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "Two", "FLongName": "Two", "FXSIType": 0, "FBytePosition": 2,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "STR_Two"}},
     {"FShortName": "After", "FLongName": "After", "FXSIType": 0, "FDynamicBytePosition": true,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_U8"}}]},
    {"FID": "RQ_ReadDtc", "FShortName": "RqReadDtc", "FLongName": "Read DTCs", "FServiceID": 25, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 1639167,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}}]}
   ],
   "FPosResponses": [
    {"FID": "PR_ReadVIN", "FShortName": "PrReadVin", "FLongName": "VIN", "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 98,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FShortName": "DID", "FLongName": "Identifier", "FXSIType": 2, "FBytePosition": 1, "FCodedValue": 61840,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}},
     {"FShortName": "Name", "FLongName": "Name", "FXSIType": 0, "FBytePosition": 3,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "DOP_Name4"}}]},
    {"FID": "PR_ReadTable", "FShortName": "PrReadTable", "FLongName": "Table record", "FParams": [
     {"FShortName": "SID", "FLongName": "Service", "FXSIType": 2, "FCodedValue": 98,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}},
     {"FID": "P_RKey", "FShortName": "Key", "FLongName": "Identifier", "FXSIType": 6, "FBytePosition": 1,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "TAB_DID"}},
     {"FShortName": "Data", "FLongName": "Record", "FXSIType": 7, "FBytePosition": 3,
      "FDOPRef": {"FIdRef": "P_RKey"}}]},
    {"FID": "PR_ReadDtc", "FShortName": "PrReadDtc", "FLongName": "DTCs", "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 5833471,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}},
     {"FShortName": "Records", "FLongName": "Records", "FXSIType": 0, "FBytePosition": 3,
      "FDOPRef": {"FDocRef": "SD_Common", "FIdRef": "EOP_Dtcs"}}]}
   ],
   "FDiagComms": [
    {"FID": "S_ReadVIN", "FShortName": "ReadVIN", "FLongName": "Read VIN",
     "FRequestRef": {"FIdRef": "RQ_ReadVIN"}, "FPosResponseRefs": [{"FIdRef": "PR_ReadVIN"}],
     "FNegResponseRefs": [{"FDocRef": "FG_Body", "FIdRef": "NR_Generic"}]},
    {"FID": "S_WriteTable", "FShortName": "WriteTable", "FLongName": "Write by table",
     "FRequestRef": {"FIdRef": "RQ_WriteTable"}, "FPosResponseRefs": [{"FIdRef": "PR_ReadTable"}],
     "FNegResponseRefs": [{"FDocRef": "FG_Body", "FIdRef": "NR_Generic"}]},
    {"FID": "S_Routine", "FShortName": "Routine", "FLongName": "Routine",
     "FRequestRef": {"FIdRef": "RQ_Routine"}},
    {"FID": "S_WritePairs", "FShortName": "WritePairs", "FLongName": "Write pairs",
     "FRequestRef": {"FIdRef": "RQ_WritePairs"}},
    {"FID": "S_WriteWords", "FShortName": "WriteWords", "FLongName": "Write words",
     "FRequestRef": {"FIdRef": "RQ_WriteWords"}},
    {"FID": "S_WriteLen", "FShortName": "WriteLen", "FLongName": "Write sized",
     "FRequestRef": {"FIdRef": "RQ_WriteLen"}},
    {"FID": "S_Struct", "FShortName": "Struct", "FLongName": "Write struct",
     "FRequestRef": {"FIdRef": "RQ_Struct"}},
    {"FID": "S_ReadDtc", "FShortName": "ReadDtc", "FLongName": "Read DTCs",
     "FRequestRef": {"FIdRef": "RQ_ReadDtc"}, "FPosResponseRefs": [{"FIdRef": "PR_ReadDtc"}],
     "FNegResponseRefs": [{"FDocRef": "FG_Body", "FIdRef": "NR_Generic"}]}
   ]},
  {"FID": "BV_Seat", "FShortName": "Seat", "FLongName": "Seat ECU",
   "FParentRefs": [{"FIDRef": "FG_Body", "FXSIType": "FUNCTIONAL-GROUP-REF"}],
   "FImportRefs": [{"FDocRef": "SD_Common", "FIdRef": "SD_Common"}],
   "FDiagDataDictionarySpec": {"FDataObjectProps": {"FDataObjectPropList": [
    {"FID": "DOP_SeatPos", "FShortName": "SeatPos", "FLongName": "Seat position", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8}}]}},
   "FRequests": [
    {"FID": "RQ_ReadSeat", "FShortName": "RqReadSeat", "FLongName": "Read seat", "FServiceID": 34, "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 2228736,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}}]}],
   "FPosResponses": [
    {"FID": "PR_ReadSeat", "FShortName": "PrReadSeat", "FLongName": "Seat", "FParams": [
     {"FShortName": "Head", "FLongName": "Head", "FXSIType": 2, "FCodedValue": 6423040,
      "FCodedType": {"FBaseDataType": 1, "FBitLength": 24, "FIsMotorola": true}},
     {"FShortName": "Pos", "FLongName": "Position", "FXSIType": 0, "FBytePosition": 3,
      "FDopSNRef": "SeatPos"}]}],
   "FDiagComms": [
    {"FID": "S_ReadSeat", "FShortName": "ReadSeat", "FLongName": "Read seat",
     "FRequestRef": {"FIdRef": "RQ_ReadSeat"}, "FPosResponseRefs": [{"FIdRef": "PR_ReadSeat"}]}]}
 ]},
 "FECUVariants": {"FECUVariantList": [
  {"FID": "EV_Seat_V2", "FShortName": "SeatV2", "FLongName": "Seat ECU v2",
   "FParentRefs": [{"FIDRef": "BV_Seat", "FXSIType": "BASE-VARIANT-REF"}],
   "FDiagDataDictionarySpec": {"FDataObjectProps": {"FDataObjectPropList": [
    {"FID": "DOP_SeatPos2", "FShortName": "SeatPos", "FLongName": "Seat position (16 bit)",
     "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]}},
   "FDiagComms": [
    {"FID": "S_ReadSeat", "FShortName": "ReadSeat", "FLongName": "Read seat v2",
     "FRequestRef": {"FDocRef": "BV_Seat", "FIdRef": "RQ_ReadSeat"},
     "FPosResponseRefs": [{"FDocRef": "BV_Seat", "FIdRef": "PR_ReadSeat"}]},
    {"FID": "S_Broken", "FShortName": "Broken", "FLongName": "Broken",
     "FRequestRef": {"FIdRef": "RQ_Missing"}}]}
 ]}
},
"FComparamSpecs": [
 {"FID": "CPS_ISO", "FShortName": "Iso", "FLongName": "ISO comparams",
  "FComParams": {"FComParamList": [
   {"FID": "ISO_15765_2.CP_CanPhysReqFormat", "FShortName": "CP_CanPhysReqFormat",
    "FPhysicalDefaultValue": "7", "FDataObjectPropRef": "DOP_Format", "FDisplayLevel": 1},
   {"FID": "ISO_15765_2.CP_StMin", "FShortName": "CP_StMin", "FDataObjectPropRef": "DOP_Missing"}]},
  "FDataObjectProps": {"FDataObjectPropList": [
   {"FID": "DOP_Format", "FShortName": "Format", "FCompMethod": {"FCategory": 0},
    "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 8}}]}}
],
"FVehicleInfoSpec": {"FID": "VIS", "FShortName": "Vehicles",
 "FInfoComponents": {"FInfoComponentList": [{"FID": "IC_1", "FXSIType": "MODEL", "FShortName": "Model"}]},
 "FVehicleInformations": {"FVehicleInformationList": [
  {"FShortName": "Car", "FInformationComponentRefs": ["IC_1"],
   "FLogicalLinks": [{"FID": "LL_Door", "FShortName": "DoorLink", "FBaseVariantRef": {"FDocRef": "BV_Door", "FIdRef": "BV_Door"}}],
   "FVehicleConnectors": [{"FShortName": "OBD", "FVehicleConnectorPins": [{"FID": "PIN6", "FPINNumber": 6}]}]}]}},
"FFlash": {"FID": "FL", "FShortName": "Flash", "FModelVersion": "2.2.0",
 "FECU_Mems": {"FECUMemList": [{"FID": "MEM_1", "FShortName": "Mem", "MEM": {
  "FFlashDatas": [{"FID": "FD_1", "FShortName": "App", "FDataFormat_Selction": 0,
                   "FExternFileName": "app.hex", "FData": ""}],
  "FDataBlocks": [{"FID": "DB_1", "FShortName": "Block", "FFlashDataRef": "FD_1",
                   "FSegments": [{"FID": "SEG_1", "FSouceStartAddress": 4294967296, "FUncompressedSize": 1024}]}]}}]}}
})JSON";
