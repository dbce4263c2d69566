/*
 * Drives a diagnostic module's property pages: transport-layer settings, service timings, and the
 * diagnostic database bar. TTPProtocolController shows the module's T_TP_Para record as rows
 * chosen by bus type and checks each edit. It refuses physical identifiers that clash in the
 * shared identifier registry, then after every accepted edit re-registers the identifiers,
 * refreshes its system variables and marks the project modified. Scripts write the same record
 * through those variables, whose change handler applies values through the lomdiag_* setters.
 * TServiceProtocolController edits four timing fields. TDatabaseController loads a Pdx/Odx
 * database on a worker thread and lets the main loop swap it into the module.
 */
#include "ui/ProtocolController.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "flows/Udiagglobaldef.h"
#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "host/MainLoop.h"
#include "services/DiagDatabaseHooks.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleController.h"

namespace {

// Row names are compared only after translation, so every match against ARow in this file goes
// through this helper as well.
std::string Lang(const char* AText) { return vLang.GetLang(AText); }

constexpr const char* kOwner = "Diagnostic";
// Identifier-type texts stored in the record's type fields; IsStd treats any text other than
// kExtended as standard.
constexpr const char* kStandard = "Standard";
constexpr const char* kExtended = "Extended";
// kTrue and kFalse are the choices of every check row; ParseBool also takes the lower-case forms
// and "1"/"0".
constexpr const char* kTrue = "True";
constexpr const char* kFalse = "False";

// The page's variables: name, maximum and comment, in the order of FVars.
struct TVarDef {
  const char* FName;
  // Upper bound passed to registration; the lower bound is always 0, so identifiers cover the
  // whole uint32 range.
  double FMax;
  const char* FComment;
};
// Entry order must match TVarIndex and the cases of ConfiguredValue, because RegisterVars,
// UnregisterVars and OnVarChanged read the entry at the same index as each FVars slot.
constexpr TVarDef kVarDefs[12] = {
    {"Chn", 31, "Set the channel of diagnostic module, such as channel1(0), channel2(1) etc"},
    {"BusType", 3, "Set the bus type: 0 is CAN, 1 is CANFD, 2 is LIN, 3 is DOIP"},
    {"ReqID", 4294967295.0, "Set the request id of diagnostic module"},
    {"ReqIDType", 1, "Set the type of request id: 0 is standard id, 1 is extended id"},
    {"ResID", 4294967295.0, "Set the response id of diagnostic module"},
    {"ResIDType", 1, "Set the type of response id, 0 is standard id, 1 is extended id"},
    {"FunctionalID", 4294967295.0, "Set the functional id of diagnostic module"},
    {"FunctionalIDType", 1, "Set the type of functional id, 0 is standard id, 1 is extended id"},
    {"FilledByte", 255, "Set the filled data of frame"},
    {"User Define STMin", 255, "Whether STMin is defined manually"},
    {"STMin(T)", 255, "STMin(T) value defined manually"},
    {"STMin(R)", 255, "STMin(R) value defined manually"},
};
// OnVarChanged relies on the identifier and type entries alternating: vReqID, vResID and vFunID
// are 2, 4 and 6, so (index - vReqID) / 2 yields 0, 1, 2.
enum TVarIndex { vChn, vBusType, vReqID, vReqIDType, vResID, vResIDType, vFunID, vFunIDType,
                 vFilledByte, vUserSTMin, vTxSTMin, vRxSTMin };

// "0x%x", or "0x%.Nx" with at least ADigits digits.
std::string Hex(uint32_t AValue, int ADigits = 1) {
  // Room for "0x", eight hex digits and the terminator.
  char buf[16];
  // The precision sets the minimum digit count: Hex(0x7E0) gives "0x7e0", Hex(5, 2) gives "0x05",
  // Hex(0x12, 4) gives "0x0012". It is kept at least 1 because a zero precision prints no digit
  // for 0.
  std::snprintf(buf, sizeof buf, "0x%.*x", ADigits < 1 ? 1 : ADigits, AValue);
  return buf;
}

std::string Bool(bool AOn) { return AOn ? kTrue : kFalse; }

// Returns false and leaves AValue untouched for any other text.
bool ParseBool(const std::string& AText, bool& AValue) {
  if (AText == kTrue || AText == "true" || AText == "1") {
    AValue = true;
  } else if (AText == kFalse || AText == "false" || AText == "0") {
    AValue = false;
  } else {
    return false;
  }
  return true;
}

bool IsStd(const std::string& AType) { return AType != kExtended; }

}  // namespace

// Accepts a decimal int32 with nothing after it. The size cap of 11 still admits "-2147483648".
// "2147483648" parses as long long but fails the range check, and "12a" fails because end stops at
// 'a'.
bool ParseSigned32(const std::string& AText, int32_t& AValue) {
  if (AText.empty() || AText.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(AText.c_str(), &end, 10);
  if (errno != 0 || end == AText.c_str() || *end != '\0') return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  AValue = static_cast<int32_t>(v);
  return true;
}

// Indexed directly by the bus-type value, both for display and when matching an edit, so the order
// must follow BUS_CAN through BUS_DOIP.
const char* const TTPProtocolController::kBusNames[4] = {"CAN", "CANFD", "LIN", "Ethernet"};
// Entry d - 8 names CAN FD DLC code d, for codes 8 to 15.
const char* const TTPProtocolController::kFdDlcNames[8] = {
    "[8]  8 Bytes", "[9] 12 Bytes", "[10]16 Bytes", "[11]20 Bytes",
    "[12]24 Bytes", "[13]32 Bytes", "[14]48 Bytes", "[15]64 Bytes"};

TTPProtocolController::TTPProtocolController(TModuleController& AModule, bool ARegisterVars)
    : FModule(AModule) {
  // The identifiers are registered even when the variables are not, so duplicate checks by other
  // modules see this one from the start.
  RegisterIds();
  if (ARegisterVars) RegisterVars();
}

TTPProtocolController::~TTPProtocolController() {
  UnregisterVars();
  // Drops this module's registry record; a module without an index never registered one.
  if (FModule.ModuleIndex() >= 0) unregisterUDSTpPara(FModule.ModuleIndex());
}

// Assumes a data manager; the paths that may run without one (RegisterIds, SyncVars, OnVarChanged)
// check DataManager() first.
T_TP_Para& TTPProtocolController::Tp() const { return *FModule.DataManager()->FTPPara; }

// The prefix is optional and only one to eight hex digits may follow: "7E0" and "0x7E0" both give
// 0x7E0. "0x" alone and "123456789" are refused. Signs and spaces never reach strtoul because the
// digits are checked first.
bool TTPProtocolController::ParseHex(const std::string& AText, uint32_t& AValue) {
  std::string t = AText;
  if (t.rfind("0x", 0) != 0 && t.rfind("0X", 0) != 0) t = "0x" + t;
  const std::string digits = t.substr(2);
  if (digits.empty() || digits.size() > 8 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  AValue = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
  return true;
}

std::string TTPProtocolController::IdText(uint32_t AId, const std::string& AType) {
  // Registry text for an identifier: standard 0x7E0 gives "0x7e0", extended 0x18DA00F1 gives
  // "0x18da00f1x". The same number with another type is therefore a different registry entry.
  return Hex(AId) + (IsStd(AType) ? "" : "x");
}

// ---------------------------------------------------------------------------
// Rows

std::vector<TPropertyRow> TTPProtocolController::Rows() const {
  const T_TP_Para& tp = Tp();
  std::vector<TPropertyRow> rows;
  // Only the row name and comment are translated; values and choices stay as stored, which is what
  // SetValue compares against.
  auto add = [&rows](const char* AName, std::string AValue, const char* AComment,
                     TPropertyRow::TEditor AEditor = TPropertyRow::edText,
                     std::vector<std::string> AChoices = {}) {
    rows.push_back({Lang(AName), std::move(AValue), Lang(AComment), AEditor, std::move(AChoices)});
  };
  std::vector<std::string> buses(std::begin(kBusNames), std::end(kBusNames));
  std::vector<std::string> channels;
  for (int32_t c = 0; c < kChannelCount; ++c) channels.push_back("Channel " + std::to_string(c + 1));
  const std::vector<std::string> types{kStandard, kExtended};
  const std::vector<std::string> checks{kTrue, kFalse};
  // An out-of-range bus type is shown as CAN and gets the CAN rows.
  const int32_t bus = tp.FBusType >= BUS_CAN && tp.FBusType <= BUS_DOIP ? tp.FBusType : BUS_CAN;
  add("Bus Type", kBusNames[bus], "Communication Bus Type", TPropertyRow::edChoice, buses);
  // A channel outside the list shows an empty value rather than indexing past it.
  const std::string channel =
      tp.FChn >= 0 && tp.FChn < kChannelCount ? channels[static_cast<size_t>(tp.FChn)] : std::string();
  add("Channel", channel, "Transport layer channel", TPropertyRow::edChoice, channels);
  if (bus == BUS_LIN) {
    // LIN shows only the node address (two digits, e.g. 0x05) and the schedule flag, then stops.
    add("NAD", Hex(tp.FNAD, 2), "Node Address of LIN Bus ");
    add("Run With Normal Table", Bool(tp.FDiagRunWithNormalScheduleTable),
        "LIN Diagnostic table run with thenormal schedule table", TPropertyRow::edCheck, checks);
    return rows;
  }
  if (bus == BUS_DOIP) {
    add("IP Address Mask", tp.FIPAddressMask, "Mask of IP Address");
    add("DUT IP", tp.FDUTIP, "IP Address of Device Under Test");
    add("DUT Port", std::to_string(tp.FDUTPort), "Port of Device Under Test");
    add("Tester IP", tp.FTesterIP, "IP Address of Tester");
    add("Tester Port", std::to_string(tp.FTesterPort), "Port of Tester");
    // DoIP logical addresses are shown with four digits, e.g. 0x0e80.
    add("Request ID", Hex(tp.FEthRequestID, 4), "Physic Logic ID of Tester");
    add("Response ID", Hex(tp.FEthResponseID, 4), "Response Logic ID of DUT");
    add("Functional ID", Hex(tp.FEthFunctionalRequestID, 4), "Functional Logic ID of Tester");
    return rows;
  }
  // The cast to uint32 shows an extended identifier with the top bit set as hex instead of a
  // negative number.
  add("Request Id", Hex(static_cast<uint32_t>(tp.FRequestID)), "Transport layer request identifier");
  add("Request Id Type", tp.FRequestIDType, "Transport layer request identifier type",
      TPropertyRow::edChoice, types);
  add("Response Id", Hex(static_cast<uint32_t>(tp.FResponseID)),
      "Transport layer response identifier");
  add("Response Id Type", tp.FResponseIDType, "Transport layer response identifier type",
      TPropertyRow::edChoice, types);
  add("Functional Id", Hex(static_cast<uint32_t>(tp.FFunctionID)),
      "Transport layer functional identifier");
  add("Functional Id Type", tp.FFunctionIDType, "Transport layer functional identifier type",
      TPropertyRow::edChoice, types);
  add("Filled Byte(T)", Hex(tp.FFilledByte), "Filled byte of frame(T)");
  add("ST Min(R)", std::to_string(tp.FSTMin), "ST Min when receive continue frames");
  add("User Define ST Min(T)", Bool(tp.FEnableUserTxSTMin), "ST Min(T) is defined by User",
      TPropertyRow::edCheck, checks);
  add("ST Min(T)", std::to_string(tp.FTxSTMin), "ST Min when transmit continue frames");
  add("Block Size(T)", std::to_string(tp.FBlockSize), "Size of every tp package(T)");
  add("FC Delay(T)", std::to_string(tp.FFCDelay), "The time between first FC frame and CF Frame(T)");
  // A DLC outside 8..15 is shown as 15; stored 13 shows kFdDlcNames[5], "[13]32 Bytes".
  const int32_t dlc = tp.FFDMaxDLC >= 8 && tp.FFDMaxDLC <= 15 ? tp.FFDMaxDLC : 15;
  add("FD Max DLC", kFdDlcNames[dlc - 8],
      "Max DLC of every FD Frame, this parameter is valid only in FD mode", TPropertyRow::edChoice,
      std::vector<std::string>(std::begin(kFdDlcNames), std::end(kFdDlcNames)));
  add("FD BRS", Bool(tp.FFDBrsEnable != 0), "Bit Rate Switchable in FD mode", TPropertyRow::edCheck,
      checks);
  add("Max Length", std::to_string(tp.FMaxLength), "Max length of every service package");
  return rows;
}

// ---------------------------------------------------------------------------
// Edits

TEditResult TTPProtocolController::Refuse(const std::string& AMessage) {
  FModule.InternalLog(AMessage, LVL_ERROR);
  return {false, AMessage};
}

// Must run after the record is written: it registers the new identifiers, pushes the new values
// into the variables and marks the project modified.
TEditResult TTPProtocolController::Accept() {
  RegisterIds();
  SyncVars();
  if (THostServices* h = LomHost()) h->ProjectModified(true);
  return {true, {}};
}

TEditResult TTPProtocolController::SetField(T_TP_Para& ATp, const char* AKey,
                                            const std::string& AText) {
  // EditField returns an empty text on success, or an untranslated refusal that comes from the
  // record's field table.
  const std::string refused = EditField(T_TP_Para::Fields(), ATp, AKey, AText);
  return refused.empty() ? Accept() : Refuse(Lang(refused.c_str()));
}

TEditResult TTPProtocolController::SetValue(const std::string& ARow, const std::string& AText) {
  // Empty text is refused for every row before any row is matched.
  if (AText.empty()) return Refuse(Lang("Can not support null value"));
  if (ARow == Lang("Bus Type")) {
    for (int32_t b = BUS_CAN; b <= BUS_DOIP; ++b) {
      if (AText != kBusNames[b]) continue;
      // Choosing the current bus only re-runs Accept; a different one drops the old registry
      // record, and Accept registers the record under the new bus.
      if (Tp().FBusType != b) {
        Tp().FBusType = b;
        // The registry keeps one record per bus kind: the old kind's goes.
        unregisterUDSTpPara(FModule.ModuleIndex());
        FModule.BusTypeChangedEvent();
      }
      return Accept();
    }
    return Refuse(Lang("Please select valid bus type"));
  }
  if (ARow == Lang("Channel")) return SetChannel(AText);
  // CAN FD and any unlisted value take the CAN rows, matching the row set that Rows shows.
  switch (Tp().FBusType) {
    case BUS_LIN: return SetLinRow(ARow, AText);
    case BUS_DOIP: return SetEthernetRow(ARow, AText);
    default: return SetCanRow(ARow, AText);
  }
}

// "Channel 2" selects index 1. The move is tried on a copy with idPhysical, so both request and
// response texts are checked on the new channel before the record changes.
TEditResult TTPProtocolController::SetChannel(const std::string& AText) {
  int32_t channel = -1;
  for (int32_t c = 0; c < kChannelCount; ++c) {
    if (AText == "Channel " + std::to_string(c + 1)) channel = c;
  }
  if (channel < 0) return Refuse(Lang("Should select channel from channel list"));
  T_TP_Para candidate = Tp();
  candidate.FChn = channel;
  if (Duplicate(candidate, idPhysical)) {
    return Refuse(Lang("Duplicate transport layer parameters are not allowed, please check the configuration"));
  }
  Tp().FChn = channel;
  return Accept();
}

// Identifier rows are checked on a copy of the record and written only if the registry shows no
// clash, so a refused edit leaves the record as it was.
TEditResult TTPProtocolController::SetCanRow(const std::string& ARow, const std::string& AText) {
  T_TP_Para& tp = Tp();
  const std::string duplicate =
      Lang("Duplicate transport layer parameters are not allowed, please check the configuration");
  // One entry per identifier kind, with pointers to the record's value and type members, so all
  // three share one edit path.
  struct TId {
    const char* FRow;
    const char* FTypeRow;
    const char* FInvalid;
    int32_t T_TP_Para::*FId;
    std::string T_TP_Para::*FType;
    TIdKind FKind;
  };
  static const TId kIds[] = {
      {"Request Id", "Request Id Type", "Request ID is invalid", &T_TP_Para::FRequestID,
       &T_TP_Para::FRequestIDType, idRequest},
      {"Response Id", "Response Id Type", "Response ID is invalid", &T_TP_Para::FResponseID,
       &T_TP_Para::FResponseIDType, idResponse},
      {"Functional Id", "Functional Id Type", "Function ID is invalid", &T_TP_Para::FFunctionID,
       &T_TP_Para::FFunctionIDType, idFunctional},
  };
  for (const TId& id : kIds) {
    if (ARow == Lang(id.FRow)) {
      uint32_t value = 0;
      if (!ParseHex(AText, value)) return Refuse(Lang(id.FInvalid));
      T_TP_Para candidate = tp;
      // The 32-bit value is stored by bit pattern: 0xFFFFFFFF becomes -1, and Rows and
      // ConfiguredValue cast it back to 0xffffffff.
      candidate.*id.FId = static_cast<int32_t>(value);
      // For idFunctional, Duplicate checks neither text, so functional identifiers are always
      // accepted.
      if (Duplicate(candidate, id.FKind)) return Refuse(duplicate);
      tp.*id.FId = static_cast<int32_t>(value);
      return Accept();
    }
    if (ARow == Lang(id.FTypeRow)) {
      // Only the exact choice texts are taken; "standard" in lower case is refused.
      if (AText != kStandard && AText != kExtended) return Refuse(Lang("Please select valid id type"));
      T_TP_Para candidate = tp;
      candidate.*id.FType = AText;
      if (Duplicate(candidate, id.FKind)) return Refuse(duplicate);
      tp.*id.FType = AText;
      return Accept();
    }
  }
  if (ARow == Lang("Filled Byte(T)")) {
    uint32_t value = 0;
    // Two-digit values only: "0x1FF" is refused rather than cut down.
    if (!ParseHex(AText, value) || value > 0xFF) return Refuse(Lang("Filled Byte is invalid"));
    tp.FFilledByte = static_cast<uint8_t>(value);
    return Accept();
  }
  // Rows whose values the record's field table checks: its range and its message.
  static const std::pair<const char*, const char*> kCounts[] = {
      {"ST Min(R)", "FSTMin"},          {"ST Min(T)", "FTxSTMin"},
      {"Block Size(T)", "FBlockSize"},  {"FC Delay(T)", "FFCDelay"},
      {"Max Length", "FMaxLength"},
  };
  for (const auto& [row, key] : kCounts) {
    if (ARow != Lang(row)) continue;
    return SetField(tp, key, AText);
  }
  // Takes either the choice text or the bare code: "[13]32 Bytes" and "13" both store 13.
  if (ARow == Lang("FD Max DLC")) {
    for (int32_t d = 8; d <= 15; ++d) {
      if (AText == kFdDlcNames[d - 8] || AText == std::to_string(d)) {
        tp.FFDMaxDLC = d;
        return Accept();
      }
    }
    return Refuse(Lang("Max length of FD Frame is invalid"));
  }
  bool on = false;
  // This flag is parsed by the record's field table; FD BRS below is parsed here with ParseBool
  // and stored as 0 or 1.
  if (ARow == Lang("User Define ST Min(T)")) return SetField(tp, "FEnableUserTxSTMin", AText);
  if (ARow == Lang("FD BRS")) {
    if (!ParseBool(AText, on)) return Refuse(Lang("Please select True or False"));
    tp.FFDBrsEnable = on ? 1 : 0;
    return Accept();
  }
  // Rows of other bus types land here too, since only the current bus's table is searched.
  return Refuse(Lang("No such parameter") + ": " + ARow);
}

TEditResult TTPProtocolController::SetLinRow(const std::string& ARow, const std::string& AText) {
  T_TP_Para& tp = Tp();
  if (ARow == Lang("NAD")) {
    uint32_t value = 0;
    if (!ParseHex(AText, value)) return Refuse(Lang("NAD is invalid"));
    T_TP_Para candidate = tp;
    // Only the low byte is kept, so "0x1FF" stores 0xFF; the duplicate check runs on that stored
    // value.
    candidate.FNAD = static_cast<uint8_t>(value % 256);
    // On LIN the NAD is the only registered text, held as the request identifier.
    if (Duplicate(candidate, idRequest)) {
      return Refuse(Lang("Duplicate transport layer parameters are not allowed, please check the configuration"));
    }
    tp.FNAD = candidate.FNAD;
    return Accept();
  }
  if (ARow == Lang("Run With Normal Table")) {
    return SetField(tp, "FDiagRunWithNormalScheduleTable", AText);
  }
  return Refuse(Lang("No such parameter") + ": " + ARow);
}

TEditResult TTPProtocolController::SetEthernetRow(const std::string& ARow, const std::string& AText) {
  T_TP_Para& tp = Tp();
  // Addresses are stored as typed: the transport reports a bad one when it connects.
  if (ARow == Lang("IP Address Mask")) {
    tp.FIPAddressMask = AText;
    return Accept();
  }
  if (ARow == Lang("DUT IP")) {
    tp.FDUTIP = AText;
    return Accept();
  }
  if (ARow == Lang("Tester IP")) {
    tp.FTesterIP = AText;
    return Accept();
  }
  // Ports go through the field table, which holds their range and message.
  if (ARow == Lang("DUT Port")) return SetField(tp, "FDUTPort", AText);
  if (ARow == Lang("Tester Port")) return SetField(tp, "FTesterPort", AText);
  struct TAddress {
    const char* FRow;
    const char* FInvalid;
    uint16_t T_TP_Para::*FField;
    TIdKind FKind;
  };
  static const TAddress kAddresses[] = {
      {"Request ID", "Request ID is invalid", &T_TP_Para::FEthRequestID, idRequest},
      {"Response ID", "Response ID is invalid", &T_TP_Para::FEthResponseID, idResponse},
      {"Functional ID", "Functional Request ID is invalid", &T_TP_Para::FEthFunctionalRequestID,
       idFunctional},
  };
  for (const TAddress& a : kAddresses) {
    if (ARow != Lang(a.FRow)) continue;
    uint32_t value = 0;
    // Logical addresses are 16 bits; a larger value is refused rather than cut.
    if (!ParseHex(AText, value) || value > 0xFFFF) return Refuse(Lang(a.FInvalid));
    T_TP_Para candidate = tp;
    candidate.*a.FField = static_cast<uint16_t>(value);
    if (Duplicate(candidate, a.FKind)) {
      return Refuse(Lang("Duplicate transport layer parameters are not allowed, please check the configuration"));
    }
    tp.*a.FField = static_cast<uint16_t>(value);
    return Accept();
  }
  return Refuse(Lang("No such parameter") + ": " + ARow);
}

// ---------------------------------------------------------------------------
// The transport-identifier registry

namespace {

// Registry texts and numbers for the request, response and functional identifier of one record.
struct TIdTexts {
  std::string FReq, FRes, FFun;
  int32_t FReqId, FResId, FFunId;
};

// LIN registers only the NAD, with empty response and functional texts. DoIP addresses are always
// typed standard, so they never get the "x" suffix. All other buses use the record's own type
// fields.
TIdTexts TextsOf(const T_TP_Para& ATp) {
  using C = TTPProtocolController;
  switch (ATp.FBusType) {
    case BUS_LIN:
      return {C::IdText(ATp.FNAD, kStandard), "", "", ATp.FNAD, 0, 0};
    case BUS_DOIP:
      return {C::IdText(ATp.FEthRequestID, kStandard), C::IdText(ATp.FEthResponseID, kStandard),
              C::IdText(ATp.FEthFunctionalRequestID, kStandard), ATp.FEthRequestID,
              ATp.FEthResponseID, ATp.FEthFunctionalRequestID};
    default:
      return {C::IdText(static_cast<uint32_t>(ATp.FRequestID), ATp.FRequestIDType),
              C::IdText(static_cast<uint32_t>(ATp.FResponseID), ATp.FResponseIDType),
              C::IdText(static_cast<uint32_t>(ATp.FFunctionID), ATp.FFunctionIDType),
              ATp.FRequestID, ATp.FResponseID, ATp.FFunctionID};
  }
}

}  // namespace

// idRequest checks the request text, idResponse the response text, idPhysical both, idFunctional
// neither. Lookups use the candidate's bus and channel with this module's index, and a
// non-negative result from either lookup counts as a clash.
bool TTPProtocolController::Duplicate(const T_TP_Para& ATp, TIdKind AKind) const {
  const TIdTexts t = TextsOf(ATp);
  const int32_t m = FModule.ModuleIndex();
  // Functional identifiers are shared by design (one request reaches every ECU); the
  // physical ones are each module's own.
  const bool request = AKind == idRequest || AKind == idPhysical;
  // The response check is skipped on LIN, whose response text is empty.
  const bool response = (AKind == idResponse || AKind == idPhysical) && ATp.FBusType != BUS_LIN;
  return (request && checkUDSTpReqIDExists(m, ATp.FBusType, ATp.FChn, t.FReq) >= 0) ||
         (response && checkUDSTpResIDExists(m, ATp.FBusType, ATp.FChn, t.FRes) >= 0);
}

void TTPProtocolController::RegisterIds() const {
  // Without an index or data manager there is nothing to register.
  if (FModule.ModuleIndex() < 0 || FModule.DataManager() == nullptr) return;
  const T_TP_Para& tp = Tp();
  const TIdTexts t = TextsOf(tp);
  // Called at construction, after each accepted page edit and after each script write, so the
  // registry follows the record.
  registerUDSTpPara(FModule.ModuleIndex(), tp.FBusType, tp.FChn, t.FReq, t.FReqId, t.FRes,
                    t.FResId, t.FFun, t.FFunId);
}

// ---------------------------------------------------------------------------
// System variables

void TTPProtocolController::RegisterVars() {
  // Guards against double registration; a module without an index gets no variables.
  if (FVarsRegistered || FModule.ModuleIndex() < 0) return;
  const std::string cat = FModule.Category();
  for (size_t i = 0; i < FVars.size(); ++i) {
    const TVarDef& d = kVarDefs[i];
    // Each variable is int32 with range 0 to its kVarDefs maximum, filed under the module's
    // category and owned by kOwner.
    FVars[i] = InternalRegSystemVar(d.FName, cat, d.FComment, kOwner, svtInt32, false, 0, d.FMax, true);
    InternalRegSystemVarEvent(
        cat, d.FName,
        MakeSystemVarChangeEvent<TTPProtocolController, &TTPProtocolController::OnVarChanged>(this));
  }
  // The flag is set before SyncVars, which does nothing while it is false.
  FVarsRegistered = true;
  SyncVars();
}

void TTPProtocolController::UnregisterVars() {
  if (!FVarsRegistered) return;
  // The flag is cleared first so SyncVars stops writing while the variables are taken down.
  FVarsRegistered = false;
  const std::string cat = FModule.Category();
  for (size_t i = 0; i < FVars.size(); ++i) {
    // The change event is removed before its variable, so OnVarChanged is not bound to a variable
    // being removed.
    InternalUnregSystemVarEvent(
        cat, kVarDefs[i].FName,
        MakeSystemVarChangeEvent<TTPProtocolController, &TTPProtocolController::OnVarChanged>(this));
    InternalUnregSystemVar(cat, kVarDefs[i].FName);
    FVars[i].reset();
  }
}

// The variables show the configuration; a write of the same value changes nothing.
int64_t TTPProtocolController::ConfiguredValue(size_t AIndex) const {
  const T_TP_Para& tp = Tp();
  switch (AIndex) {
    case vChn: return tp.FChn;
    case vBusType: return tp.FBusType;
    // Identifiers go through uint32 so a stored -1 reads 4294967295, inside the variable's range.
    case vReqID: return static_cast<uint32_t>(tp.FRequestID);
    case vReqIDType: return IsStd(tp.FRequestIDType) ? 0 : 1;
    case vResID: return static_cast<uint32_t>(tp.FResponseID);
    case vResIDType: return IsStd(tp.FResponseIDType) ? 0 : 1;
    case vFunID: return static_cast<uint32_t>(tp.FFunctionID);
    case vFunIDType: return IsStd(tp.FFunctionIDType) ? 0 : 1;
    case vFilledByte: return tp.FFilledByte;
    // Type variables read 0 for standard and 1 for extended; the flag reads 0 or 1.
    case vUserSTMin: return tp.FEnableUserTxSTMin ? 1 : 0;
    case vTxSTMin: return tp.FTxSTMin;
    case vRxSTMin: return tp.FSTMin;
    default: return 0;
  }
}

void TTPProtocolController::SyncVar(size_t AIndex) {
  const std::shared_ptr<TSystemVar>& var = FVars[AIndex];
  const int64_t value = ConfiguredValue(AIndex);
  // Writes only on a difference; if that write raises OnVarChanged, its equality check returns at
  // once.
  if (var && var->GetInt() != value) var->SetInt(value);
}

void TTPProtocolController::SyncVars() {
  if (!FVarsRegistered || FModule.DataManager() == nullptr) return;
  for (size_t i = 0; i < FVars.size(); ++i) SyncVar(i);
}

void TTPProtocolController::OnVarChanged(TSystemVar* AVar) {
  if (AVar == nullptr || FModule.DataManager() == nullptr) return;
  // Finds the slot by variable name; FVars.size() marks no match, which is ignored.
  size_t index = FVars.size();
  for (size_t i = 0; i < FVars.size(); ++i) {
    if (AVar->Name() == kVarDefs[i].FName) index = i;
  }
  if (index == FVars.size()) return;
  // The configuration's own value (the page showing it) asks for nothing.
  if (AVar->GetInt() == ConfiguredValue(index)) return;
  // While a service runs, the write is logged as a warning and nothing is applied or synced.
  if (FModule.Executor() != nullptr && FModule.Executor()->FIsBusy()) {
    FModule.InternalLog(Lang("There are already diagnostic services running"), LVL_WARNING);
    return;
  }
  T_TP_Para& tp = Tp();
  // Every value is sent to the running diagnostic instance through this handle as well as stored
  // in the record.
  const int32_t h = FModule.UDSHandle();
  const int64_t v = AVar->GetInt();
  // Request, response and functional identifier: their fields and script-API setters.
  static constexpr int32_t T_TP_Para::*kIds[] = {&T_TP_Para::FRequestID, &T_TP_Para::FResponseID,
                                                  &T_TP_Para::FFunctionID};
  static constexpr std::string T_TP_Para::*kTypes[] = {
      &T_TP_Para::FRequestIDType, &T_TP_Para::FResponseIDType, &T_TP_Para::FFunctionIDType};
  static int32_t (*const kSet[])(int32_t, int32_t, bool) = {
      &lomdiag_set_request_id, &lomdiag_set_response_id, &lomdiag_set_function_id};
  // Sends the kind's identifier together with whether its type is standard.
  auto applyId = [&](size_t AK) { kSet[AK](h, tp.*kIds[AK], IsStd(tp.*kTypes[AK])); };
  switch (index) {
    case vChn:
      // A channel outside the list is ignored; SyncVar below puts the configured channel back into
      // the variable.
      if (v >= 0 && v < kChannelCount) {
        tp.FChn = static_cast<int32_t>(v);
        lomdiag_set_channel(h, tp.FChn);
      }
      break;
    case vBusType:
      // A script switches between CAN, CAN FD and LIN; DoIP needs its end point set
      // on the page.
      if (v >= BUS_CAN && v <= BUS_LIN && v != tp.FBusType) {
        tp.FBusType = static_cast<int32_t>(v);
        unregisterUDSTpPara(FModule.ModuleIndex());
        FModule.BusTypeChangedEvent();
      }
      break;
    case vReqID:
    case vResID:
    case vFunID: {
      // Negative or over-32-bit values are ignored and restored by SyncVar.
      if (v < 0 || v > 0xFFFFFFFFll) break;
      // vResID (4) gives (4 - 2) / 2 = 1, the response identifier; vFunID (6) gives 2.
      const size_t k = (index - vReqID) / 2;
      tp.*kIds[k] = static_cast<int32_t>(static_cast<uint32_t>(v));
      applyId(k);
      break;
    }
    case vReqIDType:
    case vResIDType:
    case vFunIDType: {
      if (v != 0 && v != 1) break;
      // vResIDType (5) gives (5 - 3) / 2 = 1; only 0 and 1 pass the check above.
      const size_t k = (index - vReqIDType) / 2;
      tp.*kTypes[k] = v == 0 ? kStandard : kExtended;
      applyId(k);
      break;
    }
    case vFilledByte:
      // Only the low byte is kept: 0x1AB stores 0xAB.
      tp.FFilledByte = static_cast<uint8_t>(v & 0xFF);
      lomdiag_set_filled_byte(h, tp.FFilledByte);
      break;
    case vUserSTMin:
      tp.FEnableUserTxSTMin = v != 0;
      // Toggling the flag resends the current transmit STMin with it.
      lomdiag_set_tx_stmin(h, tp.FEnableUserTxSTMin, static_cast<uint8_t>(tp.FTxSTMin & 0xFF));
      break;
    case vTxSTMin:
      if (v < 0) break;
      // Keeps the low byte: 300 stores 44.
      tp.FTxSTMin = static_cast<int32_t>(v & 0xFF);
      lomdiag_set_tx_stmin(h, tp.FEnableUserTxSTMin, static_cast<uint8_t>(tp.FTxSTMin));
      break;
    case vRxSTMin:
      if (v < 0) break;
      tp.FSTMin = static_cast<int32_t>(v & 0xFF);
      lomdiag_set_stmin(h, tp.FSTMin);
      break;
    default: break;
  }
  // A refused value goes back to the configuration's; an accepted one stays. Only
  // this variable: writes to the others may still wait for their own turn.
  RegisterIds();
  SyncVar(index);
  // Lets the page rebuild its rows from the changed record.
  if (FRowsChanged) FRowsChanged();
}

// ---------------------------------------------------------------------------
// Service grid

T_Service_Para& TServiceProtocolController::Sp() const { return *FModule.DataManager()->FServicePara; }

// Four timing rows, all plain text editors; the values are milliseconds.
std::vector<TPropertyRow> TServiceProtocolController::Rows() const {
  const T_Service_Para& sp = Sp();
  return {
      {Lang("S3 Client Time"), std::to_string(sp.FS3ClientTime), Lang("S3 client time (ms)")},
      {Lang("S3 Server Time"), std::to_string(sp.FS3ServerTime), Lang("S3 server time (ms)")},
      {Lang("P2 Timeout"), std::to_string(sp.FP2Timeout), Lang("P2 timeout (ms)")},
      {Lang("P2 Extended"), std::to_string(sp.FP2Extended), Lang("P2* timeout (ms)")},
  };
}

// Edits only the service record: unlike the transport page, there is no registry or variable step,
// just the field table check and the project mark.
TEditResult TServiceProtocolController::SetValue(const std::string& ARow, const std::string& AText) {
  auto refuse = [this](const std::string& AMessage) {
    FModule.InternalLog(AMessage, LVL_ERROR);
    return TEditResult{false, AMessage};
  };
  if (AText.empty()) return refuse(Lang("Can not support null value"));
  static const std::pair<const char*, const char*> kFields[] = {
      {"S3 Client Time", "FS3ClientTime"},
      {"S3 Server Time", "FS3ServerTime"},
      {"P2 Timeout", "FP2Timeout"},
      {"P2 Extended", "FP2Extended"},
  };
  for (const auto& [row, key] : kFields) {
    if (ARow != Lang(row)) continue;
    // The field table holds each timing's range and refusal text.
    const std::string refused = EditField(T_Service_Para::Fields(), Sp(), key, AText);
    if (!refused.empty()) return refuse(Lang(refused.c_str()));
    if (THostServices* h = LomHost()) h->ProjectModified(true);
    return {true, {}};
  }
  return refuse(Lang("No such parameter") + ": " + ARow);
}

// ---------------------------------------------------------------------------
// Database bar

TDatabaseController::TDatabaseController(TModuleController& AModule) : FModule(AModule) {}

// Clearing the shared flag makes any finish step already posted to the main loop return without
// touching this object; the worker is then joined.
TDatabaseController::~TDatabaseController() {
  *FAlive = false;
  if (FWorker.joinable()) FWorker.join();
}

// FBusy is read and written under FLock because the worker thread clears it when a post fails.
bool TDatabaseController::Busy() const {
  std::lock_guard<std::mutex> g(FLock);
  return FBusy;
}

// Returns false when there is no data manager or database factory, a load is running, or the
// factory gives nothing. True means the load has started, or has run here when there is no main
// loop.
bool TDatabaseController::Load(const std::string& APath, std::function<void(bool)> ADone) {
  TUDSDataManage* data = FModule.DataManager();
  if (data == nullptr || !DiagDatabaseHooks().FNewDatabase) return false;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FBusy) return false;
    // Busy is claimed under the lock before anything else, so a second call made meanwhile is
    // refused.
    FBusy = true;
  }
  // A previous worker has already posted or failed, so this join only reclaims the thread.
  if (FWorker.joinable()) FWorker.join();
  // A new database object is filled on the worker; the module keeps using its own
  // until the main loop swaps them.
  auto slot = std::make_shared<std::unique_ptr<TDiagDatabaseBody>>(
      DiagDatabaseHooks().FNewDatabase(FModule.ModuleIndex()));
  if (!*slot) {
    std::lock_guard<std::mutex> g(FLock);
    FBusy = false;
    return false;
  }
  TMainLoop* loop = LomHost() != nullptr ? LomHost()->MainLoop() : nullptr;
  std::shared_ptr<bool> alive = FAlive;
  // Runs on the main loop, or directly when there is none. The slot is shared so the new database
  // lives until it is moved into the module; only a successful load replaces it, records the path
  // and clears the selected variant.
  auto finish = [this, alive, slot, APath, ADone = std::move(ADone)](bool ALoaded) {
    // After destruction the flag is false and nothing here may be touched.
    if (!*alive) return;
    {
      std::lock_guard<std::mutex> g(FLock);
      FBusy = false;
    }
    TUDSDataManage* module = FModule.DataManager();
    if (ALoaded && module != nullptr) {
      module->FPdxOdxDB = std::move(*slot);
      module->FDiagnosticDB = APath;
      module->FSelectedVariantName.clear();
    }
    if (THostServices* h = LomHost()) {
      h->MakeToast(Lang(ALoaded ? "Pdx/Odx file loaded" : "Pdx/Odx file load failed"),
                   FModule.FormName(), ALoaded ? LVL_OK : LVL_ERROR);
    }
    // ADone is called after the toast, whether the load succeeded or not.
    if (ADone) ADone(ALoaded);
  };
  if (loop == nullptr) {  // no main loop to come back to: load here
    finish((*slot)->LoadPdxOdxDatabase(APath));
    return true;
  }
  // finish is copied into the thread and again into the posted task, so its captured slot and path
  // outlive this call.
  FWorker = std::thread([this, slot, APath, loop, finish] {
    const bool loaded = (*slot)->LoadPdxOdxDatabase(APath);
    if (!loop->Post([finish, loaded] { finish(loaded); })) {
      std::lock_guard<std::mutex> g(FLock);  // the loop is shutting down
      FBusy = false;
    }
  });
  return true;
}

std::vector<std::string> TDatabaseController::Variants() const {
  TUDSDataManage* data = FModule.DataManager();
  // While a load runs the list is empty, so the page never lists variants from a half-filled
  // database.
  if (data == nullptr || Busy()) return {};
  return data->GetDiagVariantList();
}

int32_t TDatabaseController::SelectedVariant() const {
  TUDSDataManage* data = FModule.DataManager();
  // -1 means no variant chosen, including right after a new database is loaded.
  if (data == nullptr || data->FSelectedVariantName.empty()) return -1;
  return data->FindDiagVariant(data->FSelectedVariantName);
}

bool TDatabaseController::SelectVariant(int32_t AIndex) {
  TUDSDataManage* data = FModule.DataManager();
  if (data == nullptr || Busy()) return false;
  const std::vector<std::string> names = data->GetDiagVariantList();
  // The index must be inside the current list and its package must load; otherwise the selection
  // stays as it was.
  if (AIndex < 0 || AIndex >= static_cast<int32_t>(names.size()) ||
      !data->LoadPdxPackageToLocalDB(AIndex)) {
    FModule.InternalLog(Lang("Diagnostic variant not found: ") + std::to_string(AIndex), LVL_ERROR);
    return false;
  }
  // The name is stored only after the package loaded, then the service parameters are refreshed
  // from it.
  data->FSelectedVariantName = names[static_cast<size_t>(AIndex)];
  FModule.UpdateServicePara();
  if (THostServices* h = LomHost()) h->ProjectModified(true);
  return true;
}
