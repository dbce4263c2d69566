/*
 * Edits the UDS service configuration of one module: it adds, renames and deletes services under a
 * service type, builds identifier and parameter rows for a property grid, and writes parsed text
 * back into the service body. Successful edits end in Modified so the host marks the project
 * changed, and most refusals go through Refuse, which logs on the module and returns the same
 * message with a false result. Identifier and parameter value edits rebuild the request or
 * response PDU right after storing the value. Combined-download edits attach data, CRC and
 * signature files, and the service-parameter panel edits timing fields by key, choosing the key by
 * bus type.
 */
#include "ui/BasicConfigController.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "flows/Udiagglobaldef.h"
#include "host/Ulomformatdef.h"
#include "host/HostServices.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "ui/ModuleController.h"

namespace {

std::string Lang(const char* AText) { return vLang.GetLang(AText); }

std::string Upper(std::string AText) {
  // The lambda takes unsigned char because std::toupper is undefined for negative char values
  // other than EOF.
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return AText;
}

}  // namespace

// Logs at ALevel and hands back the same text, so the caller can show exactly what was logged.
TEditResult TBasicConfigController::Refuse(const std::string& AMessage, int32_t ALevel) {
  FModule.InternalLog(AMessage, ALevel);
  return {false, AMessage};
}

void TBasicConfigController::Modified() {
  // With no host the edit still applies, but nothing is flagged as changed.
  if (THostServices* h = LomHost()) h->ProjectModified(true);
}

// ---------------------------------------------------------------------------
// Service tree

TServiceCom* TBasicConfigController::AddService(T_UDS_Basic_Class& AType) {
  // Without a data manager no service is built and the caller gets nullptr.
  if (FModule.DataManager() == nullptr) return nullptr;
  auto service = std::make_unique<TServiceCom>();
  service->IniBasicServiceData(FModule.ModuleIndex(), T_Motorola, &AType, NewGUIDString());
  std::vector<std::unique_ptr<TServiceCom>>& list = AType.GetSubServiceList();
  std::string name = AType.ReadServiceName();
  // The first service takes the bare type name, and later ones append the current count: with two
  // services already listed, the new name is the type name plus "2".
  if (!list.empty()) name += std::to_string(list.size());
  // After deletions the numbered name can already exist, so the type name plus a fresh GUID is
  // used instead.
  if (AType.FindSubService(name) != nullptr) name = AType.ReadServiceName() + NewGUIDString();
  service->FBasicService->LoadDefaultPara(static_cast<int32_t>(AType.ReadServiceCode()), name,
                                          AType.ReadIDParameter(), AType.ReadReqParameter(),
                                          AType.ReadResParameter());
  // The type's list owns the service, and the returned pointer stays valid until DeleteService
  // erases that entry.
  list.push_back(std::move(service));
  Modified();
  return list.back().get();
}

bool TBasicConfigController::DeleteService(TServiceCom& AService) {
  T_UDS_Basic_Class* type = AService.FParent;
  if (type == nullptr) return false;
  std::vector<std::unique_ptr<TServiceCom>>& list = type->GetSubServiceList();
  // The match is by address, not by name, so only this exact object is removed.
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const std::unique_ptr<TServiceCom>& s) { return s.get() == &AService; });
  if (it == list.end()) return false;
  (*it)->FreeData(true);
  // FreeData runs first and erase then destroys the service, so AService must not be used after a
  // true return.
  list.erase(it);
  Modified();
  return true;
}

TEditResult TBasicConfigController::RenameService(TServiceCom& AService, const std::string& AName) {
  if (AName.empty()) return Refuse(Lang("Can not support null value"));
  T_UDS_Basic_Class* type = AService.FParent;
  // Without a parent type there is no duplicate check.
  const TServiceCom* other = type != nullptr ? type->FindSubService(AName) : nullptr;
  // Keeping a service's own name is allowed, and only a different service with that name refuses
  // the edit.
  if (other != nullptr && other != &AService) {
    return Refuse(Lang("Service Name") + ":" + AName + " " + Lang("is existing"), LVL_WARNING);
  }
  AService.SetServiceName(AName);
  Modified();
  return {true, {}};
}

void TBasicConfigController::SetByteOrder(TServiceCom& AService, bool ARequest, TBYTEORDER AOrder) {
  // Without a body nothing changes and Modified is not called.
  if (!AService.FBasicService) return;
  if (ARequest) {
    AService.FBasicService->SetReqParaByteOrder(AOrder);
  } else {
    AService.FBasicService->SetResParaByteOrder(AOrder);
  }
  Modified();
}

TEditResult TBasicConfigController::RegisterSystemVars(TServiceCom& AService, bool ARegister) {
  THostServices* h = LomHost();
  TAppManager* app = h != nullptr ? h->AppManager() : nullptr;
  // Registration is blocked only while an application manager reports a connection, and with no
  // host or manager it goes ahead.
  if (app != nullptr && app->IsConnected()) {
    return Refuse(Lang("Editing is prohibited when connected"));
  }
  AService.DoRegSystemVar(ARegister);
  Modified();
  return {true, {}};
}

void TBasicConfigController::SetGenerateKeyAutomatically(TServiceCom& AService, bool AOn) {
  if (!AService.FBasicService) return;
  AService.FBasicService->FGenrateKeyAutomatically = AOn;
  Modified();
}

// ---------------------------------------------------------------------------
// A service's parameters

std::vector<TPropertyRow> TBasicConfigController::IdentifierRows(TServiceCom& AService) const {
  std::vector<TPropertyRow> rows;
  if (!AService.FBasicService) return rows;
  std::vector<std::string> subFunctions;
  if (T_UDS_Basic_Class* type = AService.FParent) {
    const TSubFunction* sf = type->ReadSubFunctions();
    // Each sub-function code becomes a two-digit hex string, for example 3 gives "0x03".
    for (int32_t i = 0; sf != nullptr && i < type->ReadSubFunctionNum(); ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%.2x", sf[i].FCode);
      subFunctions.emplace_back(buf);
    }
  }
  for (const auto& id : AService.FBasicService->FIDParameters) {
    char value[16];
    // Precision is two hex digits per byte with a minimum of one: a 2-byte identifier holding 0x1F
    // shows as "0x001f".
    std::snprintf(value, sizeof value, "0x%.*x", std::max(1, 2 * id->FByteNum),
                  static_cast<uint32_t>(id->FDefaultValue));
    TPropertyRow row{id->FName, value, std::to_string(id->FByteNum) + " " + Lang("byte(s)")};
    // A sub-function identifier gets a choice editor only when its type lists sub-functions, and
    // otherwise it stays a plain hex row.
    if (id->FIsSubFunction && !subFunctions.empty()) {
      row.FEditor = TPropertyRow::edChoice;
      row.FChoices = subFunctions;
      // The stored code shows in the list's own form.
      char code[8];
      // Masking to the low byte makes the value match one of the two-digit choices, for example
      // 0x110 shows as "0x10".
      std::snprintf(code, sizeof code, "0x%.2x", static_cast<uint32_t>(id->FDefaultValue) & 0xFF);
      row.FValue = code;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TPropertyRow> TBasicConfigController::ParameterRows(TServiceCom& AService,
                                                                bool ARequest) const {
  std::vector<TPropertyRow> rows;
  if (!AService.FBasicService) return rows;
  const auto& list = ARequest ? AService.FBasicService->FReqParameters
                              : AService.FBasicService->FResParameters;
  for (const auto& p : list) {
    // The third column joins data type, bit length and conversion method into one description
    // string.
    rows.push_back({p->FName, p->FDefaultValue,
                    p->FDataType + ", " + std::to_string(p->FBitLength) + " " + Lang("bit(s)") +
                        ", " + p->FConversionMethodString()});
  }
  return rows;
}

TEditResult TBasicConfigController::SetIdentifierValue(TServiceCom& AService, const std::string& AName,
                                                       const std::string& AText) {
  if (!AService.FBasicService) return {false, {}};
  for (auto& id : AService.FBasicService->FIDParameters) {
    // Only the first identifier with this name is edited.
    if (id->FName != AName) continue;
    uint32_t value = 0;
    // Clamping to 0..4 keeps the shift below 32 bits.
    const int32_t bytes = std::clamp(id->FByteNum, 0, 4);
    // A 1-byte identifier accepts values below 0x100, so "0x1FF" is refused, and 4 bytes skips the
    // range test because 1u << 32 is undefined.
    const bool fits = TTPProtocolController::ParseHex(AText, value) &&
                      (bytes >= 4 || value < (1u << (8 * bytes)));
    // An identifier with zero bytes is always refused.
    if (!fits || bytes == 0) return Refuse(AName + " " + Lang("is invalid"));
    id->FDefaultValue = static_cast<int32_t>(value);
    AService.GetUDSServicePDU(true, false);  // the request bytes follow
    Modified();
    return {true, {}};
  }
  return Refuse(Lang("No such parameter") + ": " + AName);
}

TEditResult TBasicConfigController::SetParameterValue(TServiceCom& AService, bool ARequest,
                                                      const std::string& AName,
                                                      const std::string& AText) {
  if (!AService.FBasicService) return {false, {}};
  auto& list = ARequest ? AService.FBasicService->FReqParameters
                        : AService.FBasicService->FResParameters;
  for (auto& p : list) {
    if (p->FName != AName) continue;
    std::vector<uint8_t> bytes;
    // The text is validated by parsing it into bytes that are then discarded, and the original
    // text is what gets stored.
    if (!p->ParcerDataArray(AText, false, bytes)) return Refuse(AName + " " + Lang("is invalid"));
    p->FDefaultValue = AText;
    // Only the PDU of the edited side, request or response, is rebuilt.
    AService.GetUDSServicePDU(ARequest, false);
    Modified();
    return {true, {}};
  }
  return Refuse(Lang("No such parameter") + ": " + AName);
}

// ---------------------------------------------------------------------------
// Parameter editors

TEditResult TBasicConfigController::SetDenominator(TParameters& AParameter, double ADenominator) {
  // Zero, NaN and infinity are refused, but the denominator is still reset to 1, and this path
  // does not call Modified.
  if (ADenominator == 0 || !std::isfinite(ADenominator)) {
    AParameter.FDenominator = 1;
    return Refuse(Lang("Denominator should not set to 0, reset to 1"));
  }
  AParameter.FDenominator = ADenominator;
  Modified();
  return {true, {}};
}

TEditResult TBasicConfigController::SetValueTableBound(TValueTableRow& ARow, bool ALower,
                                                       const std::string& AText) {
  int32_t value = 0;
  // On a parse failure the row is left unchanged.
  if (!ParseSigned32(AText, value)) return Refuse(AText + Lang(" is not valid integer"));
  (ALower ? ARow.FLower : ARow.FUpper) = value;
  Modified();
  return {true, {}};
}

TParameters* TBasicConfigController::Parameter(TServiceCom& AService, bool ARequest,
                                               int32_t ARow) const {
  // A negative or out-of-range row gives nullptr, and the returned pointer is owned by the
  // parameter list.
  if (!AService.FBasicService || ARow < 0) return nullptr;
  auto& list = ARequest ? AService.FBasicService->FReqParameters
                        : AService.FBasicService->FResParameters;
  return ARow < static_cast<int32_t>(list.size()) ? list[static_cast<size_t>(ARow)].get() : nullptr;
}

TEditResult TBasicConfigController::SetFormula(TParameters& AParameter, const std::string& AFactor,
                                               const std::string& AOffset,
                                               const std::string& ADenominator) {
  auto number = [](const std::string& AText, double& AValue) {
    // Empty text or text longer than 64 characters is rejected before strtod runs.
    if (AText.empty() || AText.size() > 64) return false;
    char* end = nullptr;
    AValue = std::strtod(AText.c_str(), &end);
    // The whole string must be consumed and finite: "1.5" passes, while "1.5x", "inf" and "nan"
    // fail.
    return end != AText.c_str() && *end == '\0' && std::isfinite(AValue);
  };
  double factor = 0, offset = 0, denominator = 0;
  // All three numbers are parsed before any field is written, so bad text leaves the parameter
  // untouched.
  if (!number(AFactor, factor)) return Refuse(Lang("Factor is invalid"));
  if (!number(AOffset, offset)) return Refuse(Lang("Offset is invalid"));
  if (!number(ADenominator, denominator)) return Refuse(Lang("Denominator is invalid"));
  // Factor and offset are stored before the denominator is checked, so a denominator of 0 still
  // leaves the new factor and offset in place.
  AParameter.FFactor = factor;
  AParameter.FOffSet = offset;
  return SetDenominator(AParameter, denominator);
}

TEditResult TBasicConfigController::SetValueTable(
    TParameters& AParameter, const std::vector<std::vector<std::string>>& ARows) {
  TValueTable table;
  for (const std::vector<std::string>& r : ARows) {
    TValueTableRow row;
    // Missing cells read as empty text, and the empty text is then handed to the bound parser.
    row.FName = r.size() > 0 ? r[0] : std::string();
    for (int bound = 0; bound < 2; ++bound) {
      const std::string text = r.size() > static_cast<size_t>(bound + 1) ? r[bound + 1] : "";
      // Pass 0 sets the lower bound and pass 1 the upper.
      const TEditResult ok = SetValueTableBound(row, bound == 0, text);
      // The first bad bound aborts, and since the table is built in a local, the parameter's
      // existing table survives.
      if (!ok) return ok;
    }
    table.push_back(std::move(row));
  }
  // The new table replaces the old one whole rather than merging.
  AParameter.FValueTable = std::make_unique<TValueTable>(std::move(table));
  Modified();
  return {true, {}};
}

// ---------------------------------------------------------------------------
// Combined download

TEditResult TBasicConfigController::LoadDataFile(TServiceCom& AService, const std::string& AFile) {
  if (!AService.FBasicService) return Refuse(Lang("Load data file failed"));
  TBasicServiceCom& body = *AService.FBasicService;
  // An empty path clears the data file.
  if (AFile.empty()) {
    body.SetHexFileName("");
    FModule.InternalLog(Lang("Delete data file success"), LVL_OK);
    Modified();
    return {true, {}};
  }
  const size_t dot = AFile.find_last_of('.');
  // The extension runs from the last dot, includes the dot, and is compared in upper case, so
  // letter case in the path does not matter.
  if (dot == std::string::npos || Upper(AFile.substr(dot)) != kDataFileExtension) {
    return Refuse(Lang("Should load lombinary data file"));
  }
  body.SetHexFileName(AFile);
  // Readiness is read back from the body after SetHexFileName has run.
  if (!body.FHexFileIsReady) return Refuse(Lang("Load data file failed"));
  FModule.InternalLog(Lang("Load data file success"), LVL_OK);
  Modified();
  return {true, {}};
}

TEditResult TBasicConfigController::LoadFigureFile(TServiceCom& AService, bool ASignature,
                                                  const std::string& AFile) {
  TBasicServiceCom* body = AService.FBasicService.get();
  const char* failed = ASignature ? "Load signature file failed" : "Load CRC file failed";
  // Only combined services take CRC or signature files.
  if (body == nullptr || !body->IsCombined()) return Refuse(Lang(failed));
  std::string& stored = ASignature ? body->FSigPathAndData : body->FCRCPathAndData;
  const auto load = [&](const std::string& APath) {
    if (ASignature) {
      body->LoadSigFilePath(APath);
    } else {
      body->LoadCRCFilePath(APath);
    }
  };
  if (AFile.empty()) {
    load("");
    FModule.InternalLog(Lang(ASignature ? "Delete signature file success" : "Delete CRC file success"),
                        LVL_OK);
    Modified();
    return {true, {}};
  }
  std::error_code ec;
  // The error_code overload reports an unreadable path as false instead of throwing.
  if (!std::filesystem::is_regular_file(AFile, ec)) {
    return Refuse(Lang(failed) + ": " + AFile + " " + Lang("cannot be read"));
  }
  // This snapshot lets a file with no hex bytes be rolled back.
  const std::string before = stored;
  load(AFile);
  // "name:" without a byte: the file holds no hexadecimal data.
  if (stored.empty() || stored.back() == ':') {
    // The previous text is restored, and PublishFigures then runs on that restored value.
    stored = before;
    body->PublishFigures();
    return Refuse(Lang(failed) + ": " + AFile + " " + Lang("holds no hexadecimal bytes"));
  }
  FModule.InternalLog(Lang(ASignature ? "Load signature file success" : "Load CRC file success"),
                      LVL_OK);
  Modified();
  return {true, {}};
}

bool TBasicConfigController::SetBlockEnables(TServiceCom& AService, const std::vector<bool>& AEnabled) {
  if (!AService.FBasicService) return false;
  std::string list;
  // For example, {true, false, true} becomes "1,0,1".
  for (size_t i = 0; i < AEnabled.size(); ++i) {
    if (i > 0) list += ",";
    list += AEnabled[i] ? "1" : "0";
  }
  // If the body rejects the list, Modified is not called.
  if (!AService.FBasicService->OnlyUpdateValidList(list)) return false;
  Modified();
  return true;
}

// ---------------------------------------------------------------------------
// Service-parameter panel

TEditResult TBasicConfigController::SetServicePara(TParaField AField, const std::string& AText) {
  TUDSDataManage* data = FModule.DataManager();
  if (data == nullptr) return {false, {}};
  T_Service_Para& sp = *data->FServicePara;
  // The bus type decides which keys the P2 fields map to.
  const bool lin = data->FTPPara->FBusType == BUS_LIN;
  if (AField == pfManualTesterPresent) {
    std::vector<uint8_t> bytes;
    // The tester-present text must produce at least one byte.
    if (!HexTextToBytes(AText, bytes) || bytes.empty()) {
      return Refuse(Lang("Please enter a valid hexadecimal number"));
    }
    sp.FTesterPresentFromManualConfig = AText;
    // The configuration-changed event fires before the project is marked modified.
    FModule.TesterPresentConfigChangedEvent();
    Modified();
    return {true, {}};
  }
  const char* key = nullptr;
  switch (AField) {
    // On LIN the P2 fields edit the request and response intervals, for example pfP2Timeout edits
    // FLINReqIntervalMs.
    case pfP2Timeout: key = lin ? "FLINReqIntervalMs" : "FP2Timeout"; break;
    case pfP2Extended: key = lin ? "FLINResIntervalMs" : "FP2Extended"; break;
    case pfLinRetryTimes: key = "FLINResRetryTimes"; break;
    case pfS3ClientTime: key = "FS3ClientTime"; break;
    case pfS3ServerTime: key = "FS3ServerTime"; break;
    case pfActivationTime: key = "FActivateRoutingTime"; break;
    // An unhandled field returns false without logging.
    default: return {false, {}};
  }
  // EditField returns empty text on success, and otherwise a message key that is translated before
  // refusing.
  const std::string refused = EditField(T_Service_Para::Fields(), sp, key, AText);
  if (!refused.empty()) return Refuse(Lang(refused.c_str()));
  Modified();
  return {true, {}};
}
