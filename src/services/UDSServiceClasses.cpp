/*
 * Describes each diagnostic service type with one constant catalogue row. A row holds the name,
 * the service code, a suppress-bit flag, the allowed negative response codes, the sub-function
 * table, the identifier parts, the request and response parameter layouts, and a description.
 * T_UDS_Described_Class answers every read of the service-type interface from its row, and on
 * request builds linked lists of identifier and parameter records, reusing the same records on
 * each call. A macro generates one constructor per class that binds it to a fixed catalogue row,
 * and CreateUDSServiceClass maps a row index to the matching class. The row numbers in the macro
 * list, the factory table and the catalogue order must stay in step.
 */
#include "services/UDSServiceClasses.h"

#include <array>

namespace {

// A single code is a row whose low and high bounds are equal. FIsRange is not set here.
TSubFunction Code(uint8_t ACode, const char* AName) {
  TSubFunction s;
  s.FCode = ACode;
  s.FCodeH = ACode;
  s.FEnDescription = AName;
  return s;
}

// A range row covers ALow through AHigh under one name. For example, Range(0x40, 0x5F, ...) covers
// 32 codes.
TSubFunction Range(uint8_t ALow, uint8_t AHigh, const char* AName) {
  TSubFunction s = Code(ALow, AName);
  s.FIsRange = true;
  s.FCodeH = AHigh;
  return s;
}

// Tail shared by most sub-function tables: reserved up to 0x3F, then the
// manufacturer's and the supplier's ranges, 0x7F reserved.
void AppendSpecificRanges(std::vector<TSubFunction>& ARows, uint8_t AFirstReserved,
                          const char* AVehicle, const char* ASupplier) {
  // The reserved range starts at the first code after a table's named rows. For example,
  // SessionRows passes 0x05, which yields the rows 0x05..0x3F, 0x40..0x5F, 0x60..0x7E and 0x7F.
  ARows.push_back(Range(AFirstReserved, 0x3F, "ISOSAEReserved"));
  ARows.push_back(Range(0x40, 0x5F, AVehicle));
  ARows.push_back(Range(0x60, 0x7E, ASupplier));
  ARows.push_back(Code(0x7F, "ISOSAEReserved"));
}

// Yields nine rows: codes 0x00 to 0x04 one by one, then the four tail rows.
std::vector<TSubFunction> SessionRows() {
  std::vector<TSubFunction> r = {
      Code(0x00, "ISOSAEReserved"), Code(0x01, "DefaultSession"), Code(0x02, "ProgrammingSession"),
      Code(0x03, "ExtendedDiagnosticSession"), Code(0x04, "SafetySystemDiagnosticSession")};
  AppendSpecificRanges(r, 0x05, "vehicleManufactureSpecific", "systemSupplierSpecific");
  return r;
}

// Names codes 0x00 through 0x05 one by one, so the tail begins at 0x06.
std::vector<TSubFunction> ResetRows() {
  std::vector<TSubFunction> r = {Code(0x00, "ISOSAEReserved"),
                                 Code(0x01, "hardReset"),
                                 Code(0x02, "keyOffOnReset"),
                                 Code(0x03, "softReset"),
                                 Code(0x04, "enableRapidPowerShutDown"),
                                 Code(0x05, "disableRapidPowerShutDown")};
  AppendSpecificRanges(r, 0x06, "vehicleManufactureSpecific", "systemSupplierSpecific");
  return r;
}

// Code i takes kNames[i] for every i up to 0x19; for example, 0x14 is
// ReportDTCFaultDetectionCounter. The array length 0x1A is where the first reserved range begins,
// so adding a name means moving that range's low bound too.
std::vector<TSubFunction> DTCInformationRows() {
  static constexpr std::array<const char*, 0x1A> kNames = {
      "ISOSAEReserved",
      "ReportNumberOfDTCByStatusMask",
      "ReportDTCByStatusMask",
      "ReportDTCSnapshotIdentification",
      "ReportDTCSnapshotRecordByDTCNumber",
      "ReportDTCStoredDataByRecordNumber",
      "ReportDTCExtDataRecordByDTCNumber",
      "ReportNumberOfDTCBySeverityMaskRecord",
      "ReportDTCBySeverityMaskRecord",
      "ReportSeverityInformationOfDTC",
      "ReportSupportedDTC",
      "ReportFirstFailedDTC",
      "ReportFirstConfirmedDTC",
      "ReportMostRecentTestFailedDTC",
      "ReportMostRecentConfirmedDTC",
      "ReportMirrorMemoryDTCByStatusMask",
      "ReportMirrorMemoryDTCExtDataRecordByDTCNumber",
      "ReportNumberOfMirrorMemoryDTCByStatusMask",
      "ReportNumberOfEmissionsOBDDTCByStatusMask",
      "ReportEmissionsOBDDTCByStatusMask",
      "ReportDTCFaultDetectionCounter",
      "ReportDTCWithPermanentStatus",
      "ReportDTCExtDataRecordByRecordNumber",
      "ReportUserDefMemoryDTCByStatusMask",
      "ReportUserDefMemoryDTCSnapshotRecordByDTCNumber",
      "ReportUserDefMemoryDTCExtDataRecordByDTCNumber",
  };
  std::vector<TSubFunction> r;
  // Each index fits in uint8_t, because the array has only 0x1A entries.
  for (size_t i = 0; i < kNames.size(); ++i) r.push_back(Code(static_cast<uint8_t>(i), kNames[i]));
  // The ranges and single codes that follow continue the numbering without gaps up to 0x7F.
  r.push_back(Range(0x1A, 0x41, "ISOSAEReserved"));
  r.push_back(Code(0x42, "ReportWWHOBDDTCByMaskRecord"));
  r.push_back(Range(0x43, 0x54, "ISOSAEReserved"));
  r.push_back(Code(0x55, "ReportWWHOBDDTCWithPermanentStatus"));
  r.push_back(Range(0x56, 0x7F, "ISOSAEReserved"));
  return r;
}

// Holds 72 rows in all: code 0x00, 66 seed/key codes, and five closing rows.
std::vector<TSubFunction> SecurityRows() {
  std::vector<TSubFunction> r = {Code(0x00, "ISOSAEReserved")};
  // Odd codes request a seed and even codes send a key, so 0x01/0x02 up to 0x41/0x42 form pairs.
  for (int c = 0x01; c <= 0x42; ++c) {
    r.push_back(Code(static_cast<uint8_t>(c), (c % 2) != 0 ? "RequestSeed" : "SendKey"));
  }
  r.push_back(Range(0x43, 0x5E, "ISOSAEReserved"));
  r.push_back(Code(0x5F, "ISO26021-2 Values"));
  r.push_back(Code(0x60, "ISO26021-2 SendKey Values"));
  r.push_back(Range(0x61, 0x7E, "SystemSupplierSpecific"));
  r.push_back(Code(0x7F, "ISOSAEReserved"));
  return r;
}

// Unlike the other tables, code 0x00 here is a named control type rather than a reserved code.
std::vector<TSubFunction> CommunicationRows() {
  std::vector<TSubFunction> r = {Code(0x00, "EnableRxAndTx"),
                                 Code(0x01, "EnableRxAndDisableTx"),
                                 Code(0x02, "DisableRxAndEnableTx"),
                                 Code(0x03, "DisableRxAndTx"),
                                 Code(0x04, "EnableRxAndDisableTxWithEnhancedAddressInformation"),
                                 Code(0x05, "EnableRxAndTxWithEnhancedAddressInformation")};
  AppendSpecificRanges(r, 0x06, "vehicleManufactureSpecific", "systemSupplierSpecific");
  return r;
}

// The tail starts at 0x03 and uses capitalized names for the two specific ranges.
std::vector<TSubFunction> DTCSettingRows() {
  std::vector<TSubFunction> r = {Code(0x00, "ISOSAEReserved"), Code(0x01, "On"), Code(0x02, "Off")};
  AppendSpecificRanges(r, 0x03, "VehicleManufactureSpecific", "SystemSupplierSpecific");
  return r;
}

// Names codes 0x00 through 0x03, so the tail begins at 0x04.
std::vector<TSubFunction> LinkRows() {
  std::vector<TSubFunction> r = {
      Code(0x00, "ISOSAEReserved"), Code(0x01, "VerifyModeTransitionWithFixedParameter"),
      Code(0x02, "VerifyModeTransitionWithSpecificParameter"), Code(0x03, "TransitionMode")};
  AppendSpecificRanges(r, 0x04, "VehicleManufactureSpecific", "SystemSupplierSpecific");
  return r;
}

// Short aliases for the two value types used in the layouts below: unsigned integers and hex
// arrays.
constexpr TVALUETYPE U = Lom_UINT;
constexpr TVALUETYPE H = Lom_HEX_ARRAY;

// Download and upload are opened with the same records.
const std::vector<TUDSParaDef> kTransferOpenRequest = {
    {"DataFormatIdentifier", 15, "0", U, 8},
    {"AddressAndLengthFormatIdentifier", 23, "0", U, 8},
    {"MemorySpecification", 31, "00", H, 8}};
// The response layout is shared the same way. Each catalogue row that names these vectors gets its
// own copy in its entry.
const std::vector<TUDSParaDef> kTransferOpenResponse = {{"LengthFormatIdentifier", 15, "0", U, 8},
                                                        {"MaxNumberOfBlockLength", 23, "00", H, 8}};

// Built once, on first call, as a function-local static, and never changed afterwards. An entry's
// position is the row number used by the macro list and the factory table, so inserting an entry
// shifts every later row.
const std::vector<TUDSServiceDef>& Catalogue() {
  static const std::vector<TUDSServiceDef> kDefs = {
      {"DiagnosticSessionControl",
       0x10,
       true,
       {0x12, 0x13, 0x22},
       SessionRows(),
       0,
       {{"DiagnosticSessionType", true, 0, 1}},
       {},
       {{"SessionParameterRecord", 23, "0", U, 8}},
       "Switches the ECU to a diagnostic session (default, programming, extended or a "
       "manufacturer's session). The services and security levels the ECU offers depend on the "
       "active session; the positive response carries the session's timing parameters."},
      {"EcuReset",
       0x11,
       true,
       {0x12, 0x13, 0x22, 0x33},
       ResetRows(),
       0,
       {{"ResetType", true, 0, 1}},
       {},
       {{"powerDownTime", 23, "0", U, 8}},
       "Asks the ECU to perform a reset of the given kind (hard, key off/on, soft) or to "
       "enable or disable the rapid power shut-down. The ECU answers before it resets."},
      {"ClearDiagnosticInformation",
       0x14,
       false,
       {0x13, 0x14, 0x31, 0x72},
       {},
       0,
       {},
       {{"GroupOfDTC", 15, "0", U, 24}},
       {},
       "Clears the stored diagnostic trouble codes of one group (FFFFFF: all groups) together "
       "with their status, snapshot and extended data."},
      {"ReadDTCInformation",
       0x19,
       true,
       {0x12, 0x13, 0x31},
       DTCInformationRows(),
       0,
       {{"ReportType", true, 0, 1}},
       {{"Parameters", 23, "00", H, 8}},
       {{"Data", 23, "00", H, 8}},
       "Reads diagnostic trouble codes and their data: the number of DTCs or the DTCs matching "
       "a status mask, snapshot and extended data records, severity information and more, "
       "chosen by the report type."},
      {"ReadDataByIdentifier",
       0x22,
       false,
       {0x13, 0x14, 0x22, 0x31, 0x33},
       {},
       0,
       {{"DataIdentifier", false, 1, 2}},
       {},
       {{"Data", 31, "00", H, 8}},
       "Reads the value of a data identifier (DID) such as the VIN, a part number or a "
       "measured value. The response repeats the identifier followed by its data record."},
      {"ReadMemoryByAddress",
       0x23,
       false,
       {0x13, 0x22, 0x31, 0x33},
       {},
       0,
       {},
       {{"AddressAndLengthFormatIdentifier", 15, "00", U, 8},
        {"MemoryAddress", 23, "00", U, 32},
        {"MemorySize", 55, "00", U, 16}},
       {{"DataRecord", 15, "00", H, 8}},
       "Reads a block of ECU memory given by its start address and size; the format identifier "
       "says how many bytes address and size take."},
      {"ReadScalingDataByIdentifier",
       0x24,
       false,
       {0x13, 0x22, 0x31, 0x33},
       {},
       0,
       {{"DataIdentifier", false, 1, 2}},
       {},
       {{"ScalingByte", 31, "0", U, 8}, {"OptionalScalingInformation", 39, "00", H, 8}},
       "Reads how the value of a data identifier is encoded: its data type, length, formula "
       "and unit, as scaling bytes with their optional information."},
      {"SecurityAccess",
       0x27,
       true,
       {0x12, 0x13, 0x22, 0x24, 0x31, 0x35, 0x36, 0x37},
       SecurityRows(),
       0,
       {{"SecurityAccessType", true, 0, 1}},
       {},
       {},
       "Unlocks protected services: an odd access type requests a seed, the following even "
       "type sends the key computed from it. Wrong keys count towards a lock-out delay."},
      {"CommunicationControl",
       0x28,
       true,
       {0x12, 0x13, 0x22, 0x33},
       CommunicationRows(),
       0,
       {{"ControlType", true, 0, 1}},
       {{"CommunicationType", 23, "0", U, 8}},
       {},
       "Switches the transmission and reception of the ECU's normal or network-management "
       "messages on or off, for example to quiet the bus before programming."},
      {"ReadDataByPeriodicIdentifier",
       0x2A,
       false,
       {0x13, 0x22, 0x31, 0x33},
       {Code(0x00, "ISOSAEReserved"), Code(0x01, "SendAtSlowRate"), Code(0x02, "SendAtMediumRate"),
        Code(0x03, "SendAtFastRate"), Code(0x04, "StopSending"), Code(0x05, "ISOSAEReserved")},
       0,
       {{"TransmissionMode", true, 0, 1}, {"PeriodicDataIdentifiers", false, 0, 1}},
       {},
       {{"Data", 23, "00", H, 8}},
       "Asks the ECU to send the values of periodic data identifiers at a slow, medium or fast "
       "rate, or to stop sending them."},
      {"DynamicallyDefineDataIdentifier",
       0x2C,
       false,
       {0x12, 0x13, 0x22, 0x31, 0x33},
       {Code(0x00, "ISOSAEReserved"), Code(0x01, "DefinedByIdentifier"),
        Code(0x02, "DefinedByMemoryAddress"), Code(0x03, "ClearDynamicallyDefinedDataIdentifier"),
        Range(0x04, 0x7F, "ISOSAEReserved")},
       0,
       {{"DefinitionType", true, 0, 1}, {"DynamicallyDefineDataIdentifier", false, 0, 2}},
       {{"Data", 39, "00", H, 8}},
       {},
       "Defines a data identifier at run time from parts of other identifiers or from memory "
       "ranges, or clears such a definition."},
      {"WriteDataByIdentifier",
       0x2E,
       false,
       {0x13, 0x22, 0x31, 0x33, 0x72},
       {},
       0,
       {{"DataIdentifier", false, 0, 2}},
       {{"DataRecord", 31, "00", H, 8}},
       {},
       "Writes the data record of a data identifier, such as configuration or identification "
       "values."},
      {"InputOutputControlByIdentifier",
       0x2F,
       false,
       {0x13, 0x22, 0x31, 0x33},
       {Code(0x00, "ReturnControlToECU"), Code(0x01, "ResetToDefault"),
        Code(0x02, "FreezeCurrentState"), Code(0x03, "ShortTermAdjustment")},
       1,
       {{"DataIdentifier", false, 1, 2}, {"InputOutputControlParameter", true, 0, 1}},
       {{"Control_State", 39, "00", H, 8}},
       {{"Control_State", 23, "00", H, 8}},
       "Takes over an input or output of the ECU: return control to the ECU, reset to default, "
       "freeze the current state or set a value for a short time."},
      {"RoutineControl",
       0x31,
       true,
       {0x12, 0x13, 0x22, 0x24, 0x31, 0x33, 0x48},
       {Code(0x00, "ISOSAEReserved"), Code(0x01, "startRoutine"), Code(0x02, "stopRoutine"),
        Code(0x03, "requestRoutineResults"), Range(0x04, 0x7F, "ISOSAEReserved")},
       0,
       {{"RoutineControlType", true, 0, 1}, {"Routine Identfier", false, 0, 2}},
       {{"RoutineControlOptionRecord", 39, "00", H, 8}},
       {{"RoutineStatusRecord", 39, "00", H, 8}},
       "Starts or stops a routine of the ECU, such as erasing memory or checking a download, "
       "or requests its results."},
      {"RequestDownload",
       0x34,
       false,
       {0x13, 0x22, 0x31, 0x33, 0x70},
       {},
       0,
       {},
       kTransferOpenRequest,
       kTransferOpenResponse,
       "Opens a data transfer from the tester into the ECU's memory; the ECU answers with the "
       "largest block it accepts in one transfer-data request."},
      {"RequestUpload",
       0x35,
       false,
       {0x13, 0x22, 0x31, 0x33, 0x70},
       {},
       0,
       {},
       kTransferOpenRequest,
       kTransferOpenResponse,
       "Opens a data transfer from the ECU's memory to the tester; the ECU answers with the "
       "largest block it sends in one transfer-data response."},
      {"TransferData",
       0x36,
       false,
       {0x13, 0x24, 0x31, 0x71, 0x72, 0x73, 0x92, 0x93},
       {},
       0,
       {},
       {{"BlockSequenceCounter", 15, "0", U, 8},
        {"TransferRequestParameterRecord", 23, "00", H, 8}},
       {{"BlockSequenceCounter", 15, "0", U, 8},
        {"TransferResponseParameterRecord", 23, "00", H, 8}},
       "Carries one numbered block of a download or upload opened before."},
      {"RequestTransferExit",
       0x37,
       false,
       {0x13, 0x24, 0x31, 0x72},
       {},
       0,
       {},
       {{"TransferRequestParameterRecord", 15, "00", H, 8}},
       {{"TransferResponseParameterRecord", 15, "00", H, 8}},
       "Ends a data transfer once all blocks have been sent."},
      {"WriteMemoryByAddress",
       0x3D,
       false,
       {0x13, 0x22, 0x31, 0x33, 0x72},
       {},
       0,
       {},
       {{"AddressAndLengthFormatIdentifier", 15, "0", U, 8},
        {"MemoryAddress", 23, "0", U, 32},
        {"MemorySize", 55, "0", U, 16},
        {"Data", 71, "0", H, 8}},
       {{"AddressAndLengthFormatIdentifier", 15, "0", U, 8},
        {"MemoryAddress", 23, "0", U, 32},
        {"MemorySize", 55, "0", U, 16}},
       "Writes data into ECU memory at the given address."},
      {"TesterPresent",
       0x3E,
       true,
       {0x12, 0x13},
       {Code(0x00, "ZeroSubFunction"), Range(0x01, 0x7F, "ISOSAEReserved")},
       0,
       {{"ZeroSubFunction", true, 0, 1}},
       {},
       {},
       "Tells the ECU that a tester is still connected, so a non-default session stays active."},
      {"AccessTimingParameter",
       0x83,
       false,
       {0x12, 0x13, 0x22, 0x31},
       {Code(0x00, "ISOSAEReserved"), Code(0x01, "ReadExtenedTimingParameterSet"),
        Code(0x02, "SetTimingParametersToDefaultValues"),
        Code(0x03, "ReadCurrentlyActiveTimingParameters"),
        Code(0x04, "SetTimingParametersToGivenValues"), Code(0x05, "ISOSAEReserved")},
       0,
       {{"TimingParameterAccessType", true, 0, 1}},
       {{"TimingParameterRequestRecord", 23, "00", H, 8}},
       {{"TimingParameterResponseRecord", 23, "00", H, 8}},
       "Reads or changes the timing parameters of the communication link."},
      {"SecuredDataTransmission",
       0x84,
       false,
       {0x13, 0x38},
       {},
       0,
       {},
       {{"SecurityDataRequestRecord", 15, "00", H, 8}},
       {{"SecurityDataResponseRecord", 15, "00", H, 8}},
       "Carries a diagnostic request or response protected by a security layer."},
      {"ControlDTCSetting",
       0x85,
       true,
       {0x12, 0x13, 0x22, 0x31},
       DTCSettingRows(),
       0,
       {{"DtcSettingType", true, 0, 1}},
       {{"DtcSettingControlOptionRecord", 23, "00", H, 8}},
       {},
       "Stops or resumes the updating of DTC status bits, for example while the ECU is "
       "reprogrammed."},
      {"LinkControl",
       0x87,
       true,
       {0x12, 0x13, 0x22, 0x24, 0x31},
       LinkRows(),
       0,
       {{"LinkControlType", true, 0, 1}},
       {{"Baudrate", 23, "00", H, 8}},
       {},
       "Verifies and then performs a change of the communication link's bit rate."},
      {"DownloadFile",
       UDS_COMBINED_DOWNLOAD_CODE,
       false,
       {},
       {},
       0,
       {},
       {{"Baudrate", 23, "00", H, 8}},
       {},
       "Downloads a data file into the ECU in one step: request download, transfer data and "
       "request transfer exit for every block, with optional erase and checksum routines."},
  };
  // References to entries stay valid for the whole run, because the vector is static and never
  // modified.
  return kDefs;
}

// Passes the row on as the new object's service type index.
template <typename T>
std::unique_ptr<T_UDS_Basic_Class> Make(int32_t ARow) {
  return std::make_unique<T>(ARow);
}

}  // namespace

// Uses at(), so a row outside the catalogue throws std::out_of_range instead of reading past the
// end.
const TUDSServiceDef& UDSServiceDef(int32_t ARow) {
  return Catalogue().at(static_cast<size_t>(ARow));
}

// Keeps the catalogue row as FDef, from which every read method below answers.
T_UDS_Described_Class::T_UDS_Described_Class(int32_t AUDSTypeIndex, const TUDSServiceDef& ADef)
    : T_UDS_Basic_Class(AUDSTypeIndex), FDef(ADef) {}

// The display name goes through GetLang_Service. ReadServiceNameGUID returns the untranslated
// name, which the data manager uses as its ini section key.
std::string T_UDS_Described_Class::ReadServiceName() {
  return GetLang_Service(FDef.FName);
}
std::string T_UDS_Described_Class::ReadServiceNameGUID() {
  return FDef.FName;
}
std::string T_UDS_Described_Class::ReadServiceComment() {
  return FDef.FComment;
}
uint32_t T_UDS_Described_Class::ReadServiceCode() {
  return FDef.FCode;
}
int32_t T_UDS_Described_Class::ReadNRCNum() {
  return static_cast<int32_t>(FDef.FNRCs.size());
}
// The count and the pointer come from the same vector. An empty list gives a count of 0 and a null
// pointer, rather than data() of an empty vector.
const uint8_t* T_UDS_Described_Class::ReadNRCCodes() {
  return FDef.FNRCs.empty() ? nullptr : FDef.FNRCs.data();
}
int32_t T_UDS_Described_Class::ReadSubFunctionNum() {
  return static_cast<int32_t>(FDef.FSubFunctions.size());
}
// Follows the same rule: a type without sub-functions returns null, matching a ReadSubFunctionNum
// of 0.
const TSubFunction* T_UDS_Described_Class::ReadSubFunctions() {
  return FDef.FSubFunctions.empty() ? nullptr : FDef.FSubFunctions.data();
}
// Zero for every row except InputOutputControlByIdentifier, which gives 1.
int32_t T_UDS_Described_Class::ReadSubFunctionRowIndex() {
  return FDef.FSubFunctionRow;
}
bool T_UDS_Described_Class::GetSuppressPosRspMsgIndicationBit() {
  return FDef.FSuppressBit;
}

// Returns the first table row whose IsValid accepts the code, so rows are tried in table order.
// Returns null for a type without sub-functions or for a code no row accepts.
const TSubFunction* T_UDS_Described_Class::FindSubFunction(int32_t ACode) {
  for (const TSubFunction& s : FDef.FSubFunctions) {
    if (s.IsValid(ACode)) return &s;
  }
  return nullptr;
}

// Returns null when the row has no identifier parts, and then no records are created.
TIDParameter* T_UDS_Described_Class::ReadIDParameter() {
  if (FDef.FIDParts.empty()) return nullptr;
  // The records live as long as this object; every call resets them to the defaults.
  while (FIDRecords.size() < FDef.FIDParts.size()) {
    FIDRecords.push_back(std::make_unique<TIDParameter>());
  }
  for (size_t i = 0; i < FDef.FIDParts.size(); ++i) {
    TIDParameter& p = *FIDRecords[i];
    const TUDSIDPartDef& d = FDef.FIDParts[i];
    // The name is translated again on every call, so it follows the current language.
    p.FName = GetLang_Service(d.FName);
    p.FIsSubFunction = d.FIsSubFunction;
    p.FDefaultValue = d.FDefaultValue;
    p.FByteNum = d.FByteNum;
    // FNext links part i to part i+1, and the last part's FNext is null. The head of the list is
    // the first record.
    p.FNext = (i + 1 < FDef.FIDParts.size()) ? FIDRecords[i + 1].get() : nullptr;
  }
  return FIDRecords.front().get();
}

// Serves both request and response reads. It grows ARecords to the layout's size, rewrites each
// record from its definition, and links the records in order. An empty layout gives null and
// leaves ARecords untouched.
TParameters* T_UDS_Described_Class::FillParameters(
    const std::vector<TUDSParaDef>& ADefs, std::vector<std::unique_ptr<TParameters>>& ARecords) {
  if (ADefs.empty()) return nullptr;
  while (ARecords.size() < ADefs.size()) ARecords.push_back(std::make_unique<TParameters>());
  for (size_t i = 0; i < ADefs.size(); ++i) {
    TParameters& p = *ARecords[i];
    const TUDSParaDef& d = ADefs[i];
    // FreeValueTable clears whatever a previous caller attached. iniData then sets the index,
    // type, Motorola order and start bit again.
    p.FreeValueTable();
    p.iniData(static_cast<int32_t>(i), d.FType, T_Motorola, d.FStartBit);
    p.FName = GetLang_Service(d.FName);
    p.FDefaultValue = d.FDefaultValue;
    p.FBitLength = d.FBitLength;
    // The conversion is reset to zero and value checking is switched off, whatever a caller set
    // before.
    p.FConversionID = 0;
    p.FCheckValue = false;
    p.FNext = (i + 1 < ADefs.size()) ? ARecords[i + 1].get() : nullptr;
  }
  return ARecords.front().get();
}

// Request and response layouts each have their own record vector, so the two lists never share
// records.
TParameters* T_UDS_Described_Class::ReadReqParameter() {
  return FillParameters(FDef.FReq, FReqRecords);
}

TParameters* T_UDS_Described_Class::ReadResParameter() {
  return FillParameters(FDef.FRes, FResRecords);
}

// Defines each class's constructor so that it passes its type index through and binds catalogue
// row Row. The row is fixed here; it is not taken from the index.
#define FENNICK_UDS_SERVICE_CLASS(Name, Row) \
  Name::Name(int32_t AUDSTypeIndex) : T_UDS_Described_Class(AUDSTypeIndex, UDSServiceDef(Row)) {}

// Rows 0 through 24 follow catalogue order. For example, row 7 is SecurityAccess with code 0x27,
// the type the data manager keeps as FSecurityAccess.
FENNICK_UDS_SERVICE_CLASS(TUDS_SessionControl, 0)
FENNICK_UDS_SERVICE_CLASS(TUDS_ECUReset, 1)
FENNICK_UDS_SERVICE_CLASS(TUDS_ClearDiagnosticInformation, 2)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadDTCInformation, 3)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadDataByIdentifier, 4)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadMemoryByAddress, 5)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadScalingDataByIdentifier, 6)
FENNICK_UDS_SERVICE_CLASS(TUDS_SecurityAccess, 7)
FENNICK_UDS_SERVICE_CLASS(TUDS_CommunicationControl, 8)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadDataByPeriodicIdentifier, 9)
FENNICK_UDS_SERVICE_CLASS(TUDS_DynamicallyDefineDataIdentifier, 10)
FENNICK_UDS_SERVICE_CLASS(TUDS_WriteDataByIdentifier, 11)
FENNICK_UDS_SERVICE_CLASS(TUDS_InputOutputControlByIdentifier, 12)
FENNICK_UDS_SERVICE_CLASS(TUDS_RoutineControl, 13)
FENNICK_UDS_SERVICE_CLASS(TUDS_RequestDownload, 14)
FENNICK_UDS_SERVICE_CLASS(TUDS_RequestUpload, 15)
FENNICK_UDS_SERVICE_CLASS(TUDS_TransferData, 16)
FENNICK_UDS_SERVICE_CLASS(TUDS_RequestTransferExit, 17)
FENNICK_UDS_SERVICE_CLASS(TUDS_WriteMemoryByAddress, 18)
FENNICK_UDS_SERVICE_CLASS(TUDS_TesterPresent, 19)
FENNICK_UDS_SERVICE_CLASS(TUDS_AccessTimingParameter, 20)
FENNICK_UDS_SERVICE_CLASS(TUDS_SecuredDataTransmission, 21)
FENNICK_UDS_SERVICE_CLASS(TUDS_ControlDTCSetting, 22)
FENNICK_UDS_SERVICE_CLASS(TUDS_LinkControl, 23)
FENNICK_UDS_SERVICE_CLASS(TUDS_Download_CombinedService, 24)

#undef FENNICK_UDS_SERVICE_CLASS

std::unique_ptr<T_UDS_Basic_Class> CreateUDSServiceClass(int32_t ARow) {
  using TFactory = std::unique_ptr<T_UDS_Basic_Class> (*)(int32_t);
  // Entry i makes the class whose macro row is i, so the row passed in becomes both the catalogue
  // row and the type index.
  static constexpr std::array<TFactory, UDS_SERVICE_TYPE_NUM> kFactories = {
      Make<TUDS_SessionControl>,
      Make<TUDS_ECUReset>,
      Make<TUDS_ClearDiagnosticInformation>,
      Make<TUDS_ReadDTCInformation>,
      Make<TUDS_ReadDataByIdentifier>,
      Make<TUDS_ReadMemoryByAddress>,
      Make<TUDS_ReadScalingDataByIdentifier>,
      Make<TUDS_SecurityAccess>,
      Make<TUDS_CommunicationControl>,
      Make<TUDS_ReadDataByPeriodicIdentifier>,
      Make<TUDS_DynamicallyDefineDataIdentifier>,
      Make<TUDS_WriteDataByIdentifier>,
      Make<TUDS_InputOutputControlByIdentifier>,
      Make<TUDS_RoutineControl>,
      Make<TUDS_RequestDownload>,
      Make<TUDS_RequestUpload>,
      Make<TUDS_TransferData>,
      Make<TUDS_RequestTransferExit>,
      Make<TUDS_WriteMemoryByAddress>,
      Make<TUDS_TesterPresent>,
      Make<TUDS_AccessTimingParameter>,
      Make<TUDS_SecuredDataTransmission>,
      Make<TUDS_ControlDTCSetting>,
      Make<TUDS_LinkControl>,
      Make<TUDS_Download_CombinedService>,
  };
  // A row outside the table gives null instead of calling a factory.
  if (ARow < 0 || ARow >= UDS_SERVICE_TYPE_NUM) return nullptr;
  return kFactories[static_cast<size_t>(ARow)](ARow);
}
