/*
 * Models diagnostic (UDS) services for a host that exposes system variables. A service type
 * (T_UDS_Basic_Class) owns its sub-services (TServiceCom), and each wraps either a basic service
 * (TBasicServiceCom) or a service made by the diagnostic database hooks. A basic service holds
 * linked lists of ID, request and response parameters. From these it builds request and response
 * PDUs with a compare mask, decodes received data and pairs security-access seed and key levels.
 * Combined services also own a download data file, checksum records and CRC or signature arrays,
 * all published as system variables; FDataFileLock guards that state and FListenerLock guards the
 * file-change listeners. Storage goes through static field tables to XML or INI: counts and byte
 * orders are read before the parameter lists, and download options before the data file is opened.
 */
#include "services/ServiceCom.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#include "flash/HexDataList.h"
#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "host/IniFile.h"
#include "host/SystemVar.h"
#include "host/TextNumbers.h"

namespace {

// The UDS SecurityAccess service identifier. Its sub-function level decides whether a service
// requests a seed (odd) or sends a key (even).
constexpr int32_t kSecurityAccessCode = 0x27;
// LoadFigureFile stops reading once the collected text, with whitespace removed, is longer than
// this many characters.
constexpr size_t kFigureFileLimit = 500;
// Upper bound given to every system variable registered here; it equals the largest int32 value.
constexpr double kSystemVarMax = 2147483647.0;
// Key suffix of the whole-file checksum record.
constexpr const char* kFileCrcSuffix = "FileCRC";

// Keeps only the low byte and writes two lowercase digits and a space, so 0x1AB gives "ab ".
// Callers build PDU text by concatenating these.
std::string Hex2(uint32_t AByte) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%.2x ", AByte & 0xFFu);
  return buf;
}

// Splits at any single character of ASeparators and keeps empty pieces, so the result always has
// at least one element: "a,,b" gives {"a","","b"} and "" gives {""}. Callers test the part count
// (2 or 3) to recognise formats.
std::vector<std::string> Split(const std::string& AText, const std::string& ASeparators) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char c : AText) {
    if (ASeparators.find(c) != std::string::npos) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Bytes of the items up to the first that does not parse.
std::vector<uint8_t> ParseByteItems(const std::string& AText) {
  // The cast keeps only the low byte of each value, so 256 is stored as 0. Parsing stops at the
  // first item that fails, which drops the rest of the list.
  std::vector<uint8_t> bytes;
  for (const std::string& item : Split(AText, ",")) {
    int64_t v = 0;
    if (!ParseInt64Text(item, v)) break;
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

// Returns the part after the last '/' or '\'. A path with no separator comes back whole, and a
// path ending in a separator gives "".
std::string FileNameOf(const std::string& APath) {
  const size_t p = APath.find_last_of("/\\");
  return p == std::string::npos ? APath : APath.substr(p + 1);
}

// Only the name, sub-function flag, default value and byte count are copied. The new record is not
// chained, so the owner must call LinkPParameters afterwards.
std::unique_ptr<TIDParameter> CopyIDParameter(const TIDParameter& ASource) {
  auto p = std::make_unique<TIDParameter>();
  p->FName = ASource.FName;
  p->FIsSubFunction = ASource.FIsSubFunction;
  p->FDefaultValue = ASource.FDefaultValue;
  p->FByteNum = ASource.FByteNum;
  return p;
}

// The copy constructor takes every field, including FNext. FNext is then cleared so the copy does
// not point into the source's chain.
std::unique_ptr<TParameters> CopyParameter(const TParameters& ASource) {
  auto p = std::make_unique<TParameters>(ASource);
  p->FNext = nullptr;
  return p;
}

// Reading attributes of a stored service: an absent attribute keeps the
// default; text that does not fit the field is reported and keeps it too.
class TAttrReader {
 public:
  // FOk starts true and only Fail clears it, so Ok tells whether any attribute read through this
  // reader was refused.
  explicit TAttrReader(pugi::xml_node ANode) : FNode(ANode) {}
  bool Ok() const { return FOk; }

  // Accepts exactly "true", "1", "false" and "0", and case matters, so "True" is refused and
  // logged while AField keeps its value.
  void Bool(const char* AName, bool& AField) {
    pugi::xml_attribute a = FNode.attribute(AName);
    if (!a) return;
    const std::string t = a.value();
    if (t == "true" || t == "1") {
      AField = true;
    } else if (t == "false" || t == "0") {
      AField = false;
    } else {
      Fail(AName, t, "is not true or false");
    }
  }
  // Logs the element path, attribute name, quoted value and cause as an error, then marks the
  // reader failed.
  void Fail(const std::string& AName, const std::string& AValue, const std::string& ACause) {
    vLog(std::string(FNode.path().c_str()) + ": attribute " + AName + " \"" + AValue + "\" " +
             ACause,
         LVL_ERROR);
    FOk = false;
  }

 private:
  pugi::xml_node FNode;
  bool FOk = true;
};

// Element names of the stored ID, request and response lists, in the same order as FStoredCounts.
// LoadData refuses any other child element.
const char* const kParameterLists[] = {"FIDParameters", "FReqParameters", "FResParameters"};

// A fresh record for position AIndex of a stored list, before its stored fields are read.
std::unique_ptr<TIDParameter> NewRecord(const std::vector<std::unique_ptr<TIDParameter>>&, int32_t,
                                        TBYTEORDER) {
  // ID records need neither position nor byte order. The overload is chosen by the list type
  // inside the generic loadList lambdas.
  return std::make_unique<TIDParameter>();
}
std::unique_ptr<TParameters> NewRecord(const std::vector<std::unique_ptr<TParameters>>&,
                                       int32_t AIndex, TBYTEORDER AOrder) {
  // Request and response records are first set up with their position, Lom_UINT and the list's
  // byte order. The stored fields loaded afterwards then overwrite what they carry.
  auto p = std::make_unique<TParameters>();
  p->iniData(AIndex, Lom_UINT, AOrder, 0);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

std::string TSubFunction::GetCodeString() const {
  // 24 bytes fit the longest range text: two eight-digit values plus "[0x", ",0x", "]" and the
  // terminator. A code 0x10 prints "0x10"; a range 1..3 prints "[0x01,0x03]".
  char buf[24];
  if (FIsRange) {
    std::snprintf(buf, sizeof(buf), "[0x%.2x,0x%.2x]", FCode, FCodeH);
  } else {
    std::snprintf(buf, sizeof(buf), "0x%.2x", FCode);
  }
  return buf;
}

bool TSubFunction::IsValid(int32_t AValue) const {
  // Range bounds are inclusive: for 0x10..0x1F, 0x1F matches and 0x20 does not.
  return FIsRange ? (FCode <= AValue && AValue <= FCodeH) : AValue == FCode;
}

std::string GetLang_Service(const std::string& AText) {
  // Translation of AText from the "Diagnostic" section of the language table.
  return vLang.GetLang(AText, "Diagnostic");
}

std::string NewGUIDString() {
  static std::mutex lock;
  // One generator is shared by all calls and seeded once. The mutex serialises draws because
  // mt19937_64 is not safe for concurrent use.
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi, lo;
  {
    std::lock_guard<std::mutex> g(lock);
    hi = rng();
    lo = rng();
  }
  // Version 4, variant 1 identifier.
  hi = (hi & ~0xF000ull) | 0x4000ull;
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char buf[48];
  // Prints the 128 bits as 8-4-4-4-12 uppercase hex digits inside braces (38 characters). The
  // version nibble is bits 12..15 of hi, so it becomes the first digit of the third group.
  std::snprintf(buf, sizeof(buf), "{%.8X-%.4X-%.4X-%.4X-%.12llX}", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

// Appends to AList without clearing it, one decimal code per sub-function. A range row contributes
// only its lower code. A null type or null row table leaves AList unchanged.
void GetSubFunctionList(T_UDS_Basic_Class* AServiceType, std::vector<std::string>& AList) {
  if (AServiceType == nullptr) return;
  const TSubFunction* rows = AServiceType->ReadSubFunctions();
  const int32_t n = AServiceType->ReadSubFunctionNum();
  for (int32_t i = 0; rows != nullptr && i < n; ++i) AList.push_back(std::to_string(rows[i].FCode));
}

// ---------------------------------------------------------------------------
// T_UDS_Basic_Class

T_UDS_Basic_Class::T_UDS_Basic_Class(int32_t AUDSTypeIndex) : FUDSTypeIndex(AUDSTypeIndex) {}

T_UDS_Basic_Class::~T_UDS_Basic_Class() {
  // Sub-services are released through FreeServiceDatas.
  FreeServiceDatas();
}

void T_UDS_Basic_Class::FreeServiceDatas() {
  // FreeData(true) lets each sub-service unregister its start and result variables before it is
  // destroyed.
  for (auto& s : SubServiceList) s->FreeData(true);
  SubServiceList.clear();
}

void T_UDS_Basic_Class::FreeDBServiceDatas() {
  // stable_partition keeps basic services at the front in their order and moves those parsed from
  // the database behind them. Only those are freed and erased.
  auto db = std::stable_partition(
      SubServiceList.begin(), SubServiceList.end(),
      [](const std::unique_ptr<TServiceCom>& s) { return !s->FParceFromDBC; });
  for (auto it = db; it != SubServiceList.end(); ++it) (*it)->FreeData(true);
  SubServiceList.erase(db, SubServiceList.end());
}

ETREENODE_TYPE T_UDS_Basic_Class::GetServiceType() {
  // Codes 0..255 (and negative ones) map to the plain node kinds; 256 and above map to the combine
  // kinds.
  return ReadServiceCode() < 256 ? EL_SERVICETYPENODE : EL_COMBINE_TYPE_NODE;
}

ETREENODE_TYPE T_UDS_Basic_Class::GetSubServiceType() {
  return ReadServiceCode() < 256 ? EL_SERVICENODE : EL_COMBINE_SERVICE_NODE;
}

TServiceCom* T_UDS_Basic_Class::FindSubService(const std::string& AName) {
  // Exact, case-sensitive match. With duplicate names the first in list order wins; no match gives
  // nullptr.
  for (auto& s : SubServiceList) {
    if (s->GetServiceName() == AName) return s.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// TBasicServiceCom

TBasicServiceCom::~TBasicServiceCom() {
  // Releases the parameter lists and, for combined services, the variables this instance
  // published.
  FreeData();
}

void TBasicServiceCom::IniData(int32_t AModuleIndex, TBYTEORDER AByteOrder, TServiceCom* AWrapper,
                               const std::string& AGUID, T_UDS_Basic_Class* AParent) {
  // AWrapper is the owning TServiceCom. SetServiceName uses it to move registered start and result
  // variables to a new name.
  FServiceCOM = AWrapper;
  FModuleIndex = AModuleIndex;
  // Both byte orders start from AByteOrder; the setters change them separately later.
  FReqParaByteOrder = AByteOrder;
  FResParaByteOrder = AByteOrder;
  FParent = AParent;
  FGUID = AGUID;
}

std::string TBasicServiceCom::CategoryName() const {
  // System variables of this service are grouped under the category of its module.
  return FCategoryName(FModuleIndex);
}

void TBasicServiceCom::FreeData() {
  // Request, response, positive and negative response records are freed before the lists are
  // cleared; ID records are only cleared.
  for (auto* list : {&FReqParameters, &FResParameters, &FPosResParameters, &FNegResParameters}) {
    for (auto& p : *list) p->FreeData();
    list->clear();
  }
  FIDParameters.clear();
  FReqByteArray.clear();
  FResByteArray.clear();
  FResByteArrayMask.clear();
  if (IsCombined()) {
    // The "<name>_DataFile" variable is removed only if this instance registered it
    // (RegisterDataFileName checks its flag).
    RegisterDataFileName(false);
    // Only the variables this service published: a copy of the service (a flow
    // step's) going away leaves the module's variables alone.
    if (FFigureVarsPublished) {
      UpdateFigureSystemVar(FModuleIndex, "CRCArrayEx_" + FServiceName, "");
      UpdateFigureSystemVar(FModuleIndex, "SigArrayEx_" + FServiceName, "");
      FFigureVarsPublished = false;
    }
    // The variables of the data file's blocks go with the service.
    if (FDataFileVarsPublished && FHexDataBlockList) {
      UnloadHexDataListSystemVar(FModuleIndex, FHexFileName, *FHexDataBlockList);
      FDataFileVarsPublished = false;
    }
  }
  // Clearing under FListenerLock keeps this from racing a registration or the notification loop in
  // OnSetHexFileSystemVarChangedEvent.
  std::lock_guard<std::mutex> g(FListenerLock);
  FDataFileChangedEvent.clear();
}

void TBasicServiceCom::LinkPParameters() {
  // Rebuilds the FNext chains so each record points to the next one in vector order and the last
  // to nullptr. This must run after any change to these vectors. The positive and negative
  // response lists are not chained.
  for (size_t i = 0; i < FIDParameters.size(); ++i) {
    FIDParameters[i]->FNext = i + 1 < FIDParameters.size() ? FIDParameters[i + 1].get() : nullptr;
  }
  for (auto* list : {&FReqParameters, &FResParameters}) {
    for (size_t i = 0; i < list->size(); ++i) {
      (*list)[i]->FNext = i + 1 < list->size() ? (*list)[i + 1].get() : nullptr;
    }
  }
}

void TBasicServiceCom::LoadDefaultPara(int32_t AServiceCode, const std::string& AName,
                                       const TIDParameter* AIDChain, const TParameters* AReqChain,
                                       const TParameters* AResChain) {
  // Setting the name first lets SetServiceName move any registered variables before the lists are
  // filled.
  SetServiceName(AName);
  FServiceCode = AServiceCode;
  // Copies are appended to whatever the lists already hold; the chains given here are only read.
  for (const TIDParameter* p = AIDChain; p != nullptr; p = p->FNext) {
    FIDParameters.push_back(CopyIDParameter(*p));
  }
  for (const TParameters* p = AReqChain; p != nullptr; p = p->FNext) {
    FReqParameters.push_back(CopyParameter(*p));
  }
  for (const TParameters* p = AResChain; p != nullptr; p = p->FNext) {
    FResParameters.push_back(CopyParameter(*p));
  }
  LinkPParameters();
}

void TBasicServiceCom::CopyDataTo(TBasicServiceCom& ATarget) const {
  // The module index is set first because SetHexFileName, called below, loads and publishes the
  // data file in the target's module.
  ATarget.FModuleIndex = FModuleIndex;
  Fields().Copy(*this, ATarget);
  // The download settings; the data file goes through its setter, which loads it.
  const std::string targetFile = ATarget.FHexFileName;
  DownloadFields().Copy(*this, ATarget);
  ATarget.FHexFileName = targetFile;
  ATarget.SetHexFileName(FHexFileName);
  // The data file's variables carry the same names as this service's: they stay
  // this service's, and the copy going away leaves them alone.
  ATarget.FDataFileVarsPublished = false;
  // Each list is deep-copied and then relinked, so the target never shares records with this
  // service.
  ATarget.FIDParameters.clear();
  for (const auto& p : FIDParameters) ATarget.FIDParameters.push_back(CopyIDParameter(*p));
  ATarget.FReqParameters.clear();
  for (const auto& p : FReqParameters) ATarget.FReqParameters.push_back(CopyParameter(*p));
  ATarget.FResParameters.clear();
  for (const auto& p : FResParameters) ATarget.FResParameters.push_back(CopyParameter(*p));
  ATarget.LinkPParameters();
  ATarget.FReqByteArray = FReqByteArray;
  ATarget.FResByteArray = FResByteArray;
  ATarget.FResByteArrayMask = FResByteArrayMask;
  ATarget.FReqBasicDataLength = FReqBasicDataLength;
  ATarget.FResBasicDataLength = FResBasicDataLength;
  ATarget.FSeedValue = FSeedValue;
  // The copy keeps the same parent, so seed and key partner lookups and name checks see the same
  // sibling list.
  ATarget.FParent = FParent;
}

std::string TBasicServiceCom::GetBasicUDSServicePDU(bool AIsRequest, bool ATemplate) {
  // A response starts with the service code plus 0x40, the UDS positive-response offset: 0x22
  // gives 0x62. Every later byte gets a mask entry: 1 means compared, 0 means ignored.
  const uint32_t first =
      AIsRequest ? static_cast<uint32_t>(FServiceCode) : static_cast<uint32_t>(FServiceCode) + 0x40;
  std::string text = Hex2(first);
  std::vector<uint8_t> bytes{static_cast<uint8_t>(first)};
  std::vector<uint8_t> mask{1};
  int32_t basicLength = 1;
  std::string checkedText = text;
  // checkedText and checkedCount mark the end of the last compared byte. A response keeps only
  // this prefix, so trailing unchecked bytes are never stored.
  size_t checkedCount = 1;

  for (const auto& id : FIDParameters) {
    const int32_t n = std::max(0, id->FByteNum);
    char fmt[16];
    // Builds a format with n*2 digits of precision, so the default value is zero-padded and
    // written high byte first. With FByteNum 2 and default 0x34 the digits are "0034", giving
    // bytes 00 34.
    std::snprintf(fmt, sizeof(fmt), "%%.%dx", n * 2);
    char digits[32];
    std::snprintf(digits, sizeof(digits), fmt, static_cast<uint32_t>(id->FDefaultValue));
    const std::string d = digits;
    for (int32_t i = 0; i < n; ++i) {
      const std::string pair = d.substr(std::min(d.size(), size_t(i) * 2), 2);
      uint8_t b = 0;
      const auto r = std::from_chars(pair.data(), pair.data() + pair.size(), b, 16);
      if (pair.empty() || r.ec != std::errc() || r.ptr != pair.data() + pair.size()) {
        vLog(GetLang_Service("Invalid char") + ":" + pair, LVL_ERROR);
        // A digit pair that does not parse aborts with "Error" and leaves every stored array and
        // length unchanged.
        return "Error";
      }
      bytes.push_back(b);
      mask.push_back(1);
      text += Hex2(b);
    }
    // The basic length counts the service byte plus all ID bytes.
    basicLength += n;
    checkedText = text;
    checkedCount = bytes.size();
  }

  if (AIsRequest && FIsCalculateKey()) {
    // A send-key request whose key is generated automatically shows a placeholder. None of its
    // parameter bytes are added, so FReqByteArray holds only the service and ID bytes.
    text += "[" + GetLang_Service("generate by dll") + "]";
  } else {
    auto& params = AIsRequest ? FReqParameters : FResParameters;
    for (const auto& p : params) {
      // Whole bytes only: a 12-bit parameter takes 1 byte, and a negative length takes none.
      const int32_t n = std::max(0, p->FBitLength / 8);
      if (ATemplate) {
        // A template only shows "xx" for each parameter byte; nothing is added to bytes or mask,
        // and the text is returned before anything is stored.
        for (int32_t i = 0; i < n; ++i) text += "xx ";
        continue;
      }
      std::vector<uint8_t> value;
      if (!p->ParcerDataArray(p->FDefaultValue, true, value)) {
        // A default value that cannot be converted becomes zero bytes that are never compared.
        for (int32_t i = 0; i < n; ++i) {
          bytes.push_back(0);
          mask.push_back(0);
          text += "xx ";
        }
        continue;
      }
      if (static_cast<int32_t>(value.size()) < n) {
        vLog(GetLang_Service("Parse") + " " + p->FName + " " + GetLang_Service("Failed"),
             LVL_ERROR);
      }
      // A short value has already been logged and is padded with zeros; a longer one is cut to n
      // bytes.
      value.resize(static_cast<size_t>(n), 0);
      // Reversed for Motorola order, so the value's bytes go out in the opposite order from
      // ParcerDataArray's result.
      if (p->FByteOrder == T_Motorola) std::reverse(value.begin(), value.end());
      for (const uint8_t b : value) {
        bytes.push_back(b);
        // Request bytes are always shown. Response bytes are compared and shown only when the
        // parameter has FCheckValue.
        if (AIsRequest || p->FCheckValue) {
          mask.push_back(1);
          text += Hex2(b);
        } else {
          mask.push_back(0);
          text += "xx ";
        }
      }
      if (p->FCheckValue) {
        checkedText = text;
        checkedCount = bytes.size();
      }
    }
  }

  if (ATemplate) return text;
  if (AIsRequest) {
    FReqBasicDataLength = basicLength;
    FReqByteArray = std::move(bytes);
    return text;
  }
  FResBasicDataLength = basicLength;
  // Example: a response with one ID byte, a compared 1-byte parameter and an uncompared 2-byte one
  // builds five bytes. checkedCount is 3, so the stored array, the mask and the returned text stop
  // after the compared byte.
  bytes.resize(checkedCount);
  mask.resize(checkedCount);
  FResByteArray = std::move(bytes);
  FResByteArrayMask = std::move(mask);
  return checkedText;
}

bool TBasicServiceCom::ParserDataArray(bool AIsRequest, const uint8_t* AData, int32_t ALength,
                                       std::vector<std::string>& AValues,
                                       std::vector<std::string>& ANames) {
  // Outputs are cleared first, so on false both vectors are empty.
  AValues.clear();
  ANames.clear();
  auto& params = AIsRequest ? FReqParameters : FResParameters;
  int64_t need = 0;
  for (const auto& p : params) need += std::max(0, p->FBitLength / 8);
  // Checks the total byte count before decoding anything. Parameters of 16 and 8 bits need 3
  // bytes, so a 2-byte buffer is refused; so is a null buffer when any bytes are needed.
  if (need > ALength || (need > 0 && AData == nullptr)) return false;
  int32_t pos = 0;
  for (const auto& p : params) {
    std::string value;
    int32_t used = 0;
    p->ParcerDataString(AData + pos, ALength - pos, value, used);
    AValues.push_back(value);
    ANames.push_back(p->FName);
    // Each parameter starts where the previous one reported it stopped; a negative count is
    // treated as 0.
    pos += std::max(0, used);
  }
  return true;
}

void TBasicServiceCom::ProcRevDatas(const uint8_t* AData, int32_t ALength) {
  // Only a seed request keeps received data.
  if (!FIsGetSeed()) return;
  if (AData != nullptr && ALength >= 3) {
    // The first two bytes are skipped as response code and level, so 67 01 AA BB stores the seed
    // AA BB. Fewer than three bytes clear the seed.
    FSeedValue.assign(AData + 2, AData + ALength);
  } else {
    FSeedValue.clear();
  }
}

bool TBasicServiceCom::FIsGetSeed() const {
  // The level is the default value of the first ID parameter: odd requests a seed, even (0
  // included) sends a key.
  return FServiceCode == kSecurityAccessCode && !FIDParameters.empty() &&
         (FIDParameters[0]->FDefaultValue % 2) != 0;
}

bool TBasicServiceCom::FIsSendKey() const {
  return FServiceCode == kSecurityAccessCode && !FIDParameters.empty() &&
         (FIDParameters[0]->FDefaultValue % 2) == 0;
}

bool TBasicServiceCom::FIsCalculateKey() const {
  // Level 0 counts as send-key but is kept out of automatic key generation by the >= 1 test.
  return FIsSendKey() && FIDParameters[0]->FDefaultValue >= 1 && FGenrateKeyAutomatically;
}

int32_t TBasicServiceCom::FSeedKeyLevel() const {
  // Level 0 when the service has no ID parameter.
  return FIDParameters.empty() ? 0 : FIDParameters[0]->FDefaultValue;
}

TServiceCom* TBasicServiceCom::GetCoGetseedSubService() const {
  // Only works inside a SecurityAccess service type, and only for a seed or key service.
  if (FParent == nullptr || FParent->ReadServiceCode() != kSecurityAccessCode) return nullptr;
  if (!FIsGetSeed() && !FIsSendKey()) return nullptr;
  // Seed level 1 pairs with key level 2, and key level 2 with seed level 1.
  const int32_t partner = FIsGetSeed() ? FSeedKeyLevel() + 1 : FSeedKeyLevel() - 1;
  for (auto& s : FParent->GetSubServiceList()) {
    const TBasicServiceCom* b = s->FBasicService.get();
    // The service itself and siblings without a basic service or ID parameter are skipped. The
    // first sibling in list order with the partner level wins.
    if (b == nullptr || b == this || b->FIDParameters.empty()) continue;
    if (b->FSeedKeyLevel() == partner) return s.get();
  }
  return nullptr;
}

bool TBasicServiceCom::FIsNameUnique(const std::string& AName) const {
  // Returns true when another sub-service, told apart by GUID, already carries AName. A true
  // result therefore means the name is taken; with no parent the result is false.
  if (FParent == nullptr) return false;
  for (auto& s : FParent->GetSubServiceList()) {
    if (s->GetGUID() != FGUID && s->GetServiceName() == AName) return true;
  }
  return false;
}

int32_t TBasicServiceCom::FUDSTypeIndex() const {
  // -1 when the service has no parent type.
  return FParent == nullptr ? -1 : FParent->FUDSTypeIndex;
}

std::string TBasicServiceCom::FServiceCodeString() const {
  // The service byte, then each ID parameter high byte first; positions past the fourth byte print
  // as 00. Code 0x22 with a 2-byte ID of 0x1234 gives "22 12 34 ".
  std::string text = Hex2(static_cast<uint32_t>(FServiceCode));
  for (const auto& id : FIDParameters) {
    for (int32_t i = id->FByteNum - 1; i >= 0; --i) {
      text += Hex2(i < 4 ? static_cast<uint32_t>(id->FDefaultValue) >> (8 * i) : 0);
    }
  }
  return text;
}

void TBasicServiceCom::SetReqParaByteOrder(TBYTEORDER AOrder) {
  // Every existing request record takes the new order, not just records created later.
  FReqParaByteOrder = AOrder;
  for (auto& p : FReqParameters) p->FByteOrder = AOrder;
}

void TBasicServiceCom::SetResParaByteOrder(TBYTEORDER AOrder) {
  // Every existing response record takes the new order, not just records created later.
  FResParaByteOrder = AOrder;
  for (auto& p : FResParameters) p->FByteOrder = AOrder;
}

void TBasicServiceCom::SetServiceName(const std::string& AName) {
  // Both the data-file variable and the start and result variables are named after the service.
  // They are unregistered under the old name and registered again under the new one.
  if (AName == FServiceName) return;
  const bool combined = IsCombined();
  if (combined) RegisterDataFileName(false);
  const bool registered = FServiceCOM != nullptr && FServiceCOM->FIsRegSystemVar;
  if (registered) {
    FServiceCOM->DoRegSystemVar(false);
    FServiceName = AName;
    FServiceCOM->DoRegSystemVar(true);
  } else {
    FServiceName = AName;
  }
  if (combined) RegisterDataFileName(true);
}

// --- data file of the combined download -------------------------------------

bool TBasicServiceCom::LoadHexDataList(const std::string& ANewName, const std::string& AOldName) {
  // The block list is created on first use and reused afterwards.
  if (!FHexDataBlockList) FHexDataBlockList = std::make_unique<THexDataBlockList>();
  THexDataListLoad options;
  options.FBlockCrc = &FCrcPara;
  options.FFileCrc = &FFileCrcPara;
  options.FDifferentCrc = FBlockAndFileUseDiffrentChecksum;
  // The options point at this service's checksum records and block maps, so the loader reads their
  // current settings.
  options.FRegisterVars = true;
  options.FBinExtractType = FBinExtractType;
  options.FBinStartAddr = FBinStartAddr;
  options.FMaxBlock = FMaxDataFileBlock;
  options.FMaps = &FBlockMapList;
  const bool loaded =
      ::LoadHexDataList(FModuleIndex, ANewName, AOldName, *FHexDataBlockList, options);
  // The flag follows the load result, so FreeData unloads block variables only after a load that
  // succeeded.
  FDataFileVarsPublished = loaded;
  return loaded;
}

bool TBasicServiceCom::ImportDataFile(const std::string& APath, int32_t AOption1, int32_t AOption2,
                                      std::string& ATarget) {
  // The second argument is always empty, and the first option is passed on as unsigned.
  return ImportHexDataFile(FModuleIndex, "", APath, ATarget, static_cast<uint32_t>(AOption1),
                           AOption2);
}

void TBasicServiceCom::SetHexFileName(const std::string& AName) {
  // The lock is recursive because LoadData, LoadIni, SetField and the change handler call in while
  // already holding it.
  std::lock_guard<std::recursive_mutex> g(FDataFileLock);
  const std::string old = FHexFileName;
  // The old name is passed along with the new one. The name is stored even when the load fails,
  // and FHexFileIsReady then stays false.
  FHexFileIsReady = LoadHexDataList(AName, old);
  FIsClearDataFile = TrimText(AName).empty();
  FHexFileName = AName;
  UpdateHexFilePathSystemVar(AName);
  // Any call marks the file as changed; the loaders save and restore this flag around their call.
  FDataFileIsChanged = true;
}

bool TBasicServiceCom::OnlyUpdateValidList(const std::string& AText) {
  std::lock_guard<std::recursive_mutex> g(FDataFileLock);
  // The text is stored even when no file is loaded, so it can be applied after a later load.
  FDataValidList = AText;
  if (!FHexFileIsReady || !FHexDataBlockList) return false;
  const std::vector<std::string> items = Split(AText, ",");
  auto& blocks = FHexDataBlockList->FBlocks;
  // Flags are applied only when the item count equals the block count; otherwise the blocks are
  // left as they were. Only "0" (trimmed) marks a block invalid: "1,0,1" for three blocks gives
  // valid, invalid, valid.
  if (items.size() == blocks.size()) {
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i].FValid = TrimText(items[i]) != "0";
  }
  return true;
}

bool TBasicServiceCom::SetDataValidList(const std::string& AText) {
  std::lock_guard<std::recursive_mutex> g(FDataFileLock);
  if (!OnlyUpdateValidList(AText)) return false;
  // Checksums and their system variables are recomputed so that they reflect the new valid blocks.
  UpdateChecksumValueAndRegisterSystemVar(FModuleIndex, FHexFileName, *FHexDataBlockList, true,
                                          FBlockAndFileUseDiffrentChecksum, FFileCrcPara, FCrcPara);
  return true;
}

std::string LoadFigureFile(const std::string& APath) {
  std::ifstream in(APath);
  // An unreadable file gives "", which UpdateFigureSystemVar treats as removing the variable.
  if (!in) return "";
  std::string text;
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               line.end());
    text += line;
    // The line that crosses the limit is kept; reading stops after it.
    if (text.size() > kFigureFileLimit) {
      vLog(GetLang_Service("Length of Sig/CRC File is out of range: ") +
               std::to_string(kFigureFileLimit),
           LVL_WARNING);
      break;
    }
  }
  std::string result = FileNameOf(APath) + ":";
  bool first = true;
  for (const uint8_t b : ParseByteItems(text)) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "0x%.2x", b);
    result += (first ? "" : ",") + std::string(buf);
    first = false;
  }
  return result;
}

void UpdateFigureSystemVar(int32_t AModuleIndex, const std::string& AName,
                           const std::string& AText) {
  // AText has the form LoadFigureFile produces.
  const std::string category = FCategoryName(AModuleIndex);
  std::shared_ptr<TSystemVar> var = InternalGetSystemVar(AName, category, false);
  // The variable is created only when it does not exist yet and the text is not blank.
  if (!var && !TrimText(AText).empty()) {
    var = InternalRegSystemVar(AName, category,
                               GetLang_Service("Figurure Data Array loaded from crc or sig files"),
                               "Diagnostic", svtUInt8Array, false, 0, kSystemVarMax, true);
  }
  if (!var) return;
  std::vector<uint8_t> bytes;
  const auto parts = Split(AText, ":");
  // Bytes come only from a text with exactly one colon. Any other text, or one with no parsable
  // bytes, unregisters the variable, so "" removes it.
  if (parts.size() == 2) bytes = ParseByteItems(parts[1]);
  if (!bytes.empty()) {
    var->SetDisplayFormat("0x%.2x");
    var->SetUInt8Array(bytes);
  } else {
    InternalUnregSystemVar(category, AName);
  }
}

void TBasicServiceCom::PublishFigures() {
  // Republishes both arrays from the stored texts and marks them as published, so FreeData removes
  // them later.
  UpdateFigureSystemVar(FModuleIndex, "CRCArrayEx_" + FServiceName, FCRCPathAndData);
  UpdateFigureSystemVar(FModuleIndex, "SigArrayEx_" + FServiceName, FSigPathAndData);
  FFigureVarsPublished = true;
}

void TBasicServiceCom::LoadCRCFilePath(const std::string& APath) {
  // The stored text is also saved as the FCRCPathAndData download field.
  FCRCPathAndData = LoadFigureFile(APath);
  UpdateFigureSystemVar(FModuleIndex, "CRCArrayEx_" + FServiceName, FCRCPathAndData);
  FFigureVarsPublished = true;
}

void TBasicServiceCom::LoadSigFilePath(const std::string& APath) {
  // The stored text is also saved as the FSigPathAndData download field.
  FSigPathAndData = LoadFigureFile(APath);
  UpdateFigureSystemVar(FModuleIndex, "SigArrayEx_" + FServiceName, FSigPathAndData);
  FFigureVarsPublished = true;
}

namespace {
std::string FigureFileName(const std::string& AText) {
  // The part before the colon, or "" unless the text has exactly one colon.
  const auto parts = Split(AText, ":");
  return (AText.empty() || parts.size() != 2) ? "" : parts[0];
}
}  // namespace

std::string TBasicServiceCom::GetCRCFileName() const {
  return FigureFileName(FCRCPathAndData);
}
std::string TBasicServiceCom::GetSigFileName() const {
  return FigureFileName(FSigPathAndData);
}

int32_t TBasicServiceCom::RegisterDataFileChangedEvent(TDataFileChangedListener AListener) {
  std::lock_guard<std::mutex> g(FListenerLock);
  // Ids grow with every registration and are not reused, so an old id never removes a newer
  // listener.
  const int32_t id = FNextListenerId++;
  FDataFileChangedEvent.emplace_back(id, std::move(AListener));
  return id;
}

void TBasicServiceCom::UnRegisterDataFileChangedEvent(int32_t AId) {
  std::lock_guard<std::mutex> g(FListenerLock);
  // Removes every entry with AId; an unknown id changes nothing.
  std::erase_if(FDataFileChangedEvent, [AId](const auto& e) { return e.first == AId; });
}

void TBasicServiceCom::RegisterDataFileName(bool ARegister) {
  const std::string category = CategoryName();
  // The variable's name follows the current service name, which is why SetServiceName unregisters
  // it before a rename.
  const std::string name = FServiceName + "_DataFile";
  const auto handler =
      MakeSystemVarChangeEvent<TBasicServiceCom,
                               &TBasicServiceCom::OnSetHexFileSystemVarChangedEvent>(this);
  if (ARegister) {
    auto var =
        InternalRegSystemVar(name, category, GetLang_Service("Set the absolute path of data file"),
                             "Diagnostic", svtString, false, 0, kSystemVarMax, true);
    // If registration fails, FDataFileVarRegistered stays as it was and nothing further happens.
    if (!var) return;
    // The variable starts with the current file name, so the handler later treats that value as
    // nothing to do.
    var->SetString(FHexFileName);
    InternalRegSystemVarEvent(category, name, handler);
    FDataFileVarRegistered = true;
  } else if (FDataFileVarRegistered) {
    InternalUnregSystemVarEvent(category, name, handler);
    InternalUnregSystemVar(category, name);
    FDataFileVarRegistered = false;
  }
}

void TBasicServiceCom::UpdateHexFilePathSystemVar(const std::string& APath) {
  // Nothing to update until RegisterDataFileName has registered the variable.
  if (!FDataFileVarRegistered) return;
  const std::string category = CategoryName();
  const std::string name = FServiceName + "_DataFile";
  auto var = InternalGetSystemVar(name, category, false);
  if (!var) return;
  // The host calls change handlers later, on its main loop: unregistering the
  // handler around this write would not keep it from seeing the write, and
  // would wait for a handler call in progress while this thread holds the
  // data-file lock that the call needs. The handler instead passes over the
  // name that is loaded already (it reads the variable when it runs).
  var->SetString(APath);
}

void TBasicServiceCom::OnSetHexFileSystemVarChangedEvent(TSystemVar* AVar) {
  if (AVar == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(FDataFileLock);
  const std::string text = AVar->GetString();
  // Our own write of the current name (UpdateHexFilePathSystemVar) is no request to reload.
  if (text == FHexFileName) return;
  // "path" or "path,option1,option2" (also separated by ";").
  std::string path = text;
  // Example: "C:\d.hex,1,2" gives path "C:\d.hex" with options 1 and 2. A text with two or four
  // parts is taken whole as the path, and an option that does not parse becomes 0.
  int32_t options[2] = {0, 0};
  const auto parts = Split(text, ",;");
  if (parts.size() == 3) {
    path = parts[0];
    for (int i = 0; i < 2; ++i) {
      int64_t v = 0;
      options[i] =
          ParseInt64Text(parts[static_cast<size_t>(i) + 1], v) ? static_cast<int32_t>(v) : 0;
    }
  }
  std::string target;
  if (ImportDataFile(TrimText(path), options[0], options[1], target)) {
    // The file is loaded by the base name of the imported copy that ImportDataFile reports.
    SetHexFileName(FileNameOf(target));
    std::lock_guard<std::mutex> lg(FListenerLock);
    // Listeners run while FListenerLock is held, so a listener must not register or unregister
    // listeners on this service; it receives this service's GUID.
    for (auto& [id, listener] : FDataFileChangedEvent) listener(FGUID);
  } else {
    // Writing back the loaded name shows the refused request as undone, and the handler ignores
    // that write when it runs.
    UpdateHexFilePathSystemVar(FHexFileName);
  }
}

// --- stored fields -----------------------------------------------------------

namespace {

// A parameter count of a service: beyond it a file is damaged, not a request
// to create millions of records.
constexpr int64_t kMaxStoredParameters = 4096;

}  // namespace

const TFieldTable<TBasicServiceCom>& TBasicServiceCom::Fields() {
  using R = TBasicServiceCom;
  // A count field reads into FStoredCounts and writes the size of its list.
  auto count = [](const char* AKey, int32_t AIndex) {
    // Bounded to 0..kMaxStoredParameters. The getter below reports the list's current size on
    // save. The putter stores a loaded count in FStoredCounts, from which LoadData and LoadIni
    // create that many records.
    TField<R> f = FieldInt(AKey, &R::FServiceCode, 0, 0, kMaxStoredParameters);
    f.FGetInt = [AIndex](const R& r) -> int64_t {
      switch (AIndex) {
        case 0: return static_cast<int64_t>(r.FIDParameters.size());
        case 1: return static_cast<int64_t>(r.FReqParameters.size());
        default: return static_cast<int64_t>(r.FResParameters.size());
      }
    };
    f.FPutInt = [AIndex](R& r, int64_t v) { r.FStoredCounts[AIndex] = static_cast<int32_t>(v); };
    return f;
  };
  // Built once and shared by all services. The counts and byte orders are read in the same pass,
  // before the lists are built from them.
  static const TFieldTable<R> table({
      FieldText("FServiceName", &R::FServiceName, "Undef"),
      FieldInt("FIsFunctionID", &R::FIsFunctionID, 0),
      FieldInt("FHasResponse", &R::FHasResponse, 1),
      FieldInt("FServiceCode", &R::FServiceCode, 0),
      FieldText("FGUID", &R::FGUID, ""),
      count("FIDParametersCount", 0),
      count("FReqParametersCount", 1),
      count("FResParametersCount", 2),
      FieldInt("FReqParaByteOrder", &R::FReqParaByteOrder, T_Intel, T_Intel, T_Motorola),
      FieldInt("FResParaByteOrder", &R::FResParaByteOrder, T_Intel, T_Intel, T_Motorola),
      FieldBool("FHideDeleteButton", &R::FHideDeleteButton, false),
      FieldBool("FBlockAndFileUseDiffrentChecksum", &R::FBlockAndFileUseDiffrentChecksum, false),
      // Each is one half-byte of the addressAndLengthFormatIdentifier.
      FieldInt("FLengthOfMemoryAddress", &R::FLengthOfMemoryAddress, 4, 1, 15),
      FieldInt("FLengthOfMemorySize", &R::FLengthOfMemorySize, 4, 1, 15),
      FieldBool("FMainTainOriginalFileStruct", &R::FMainTainOriginalFileStruct, false),
      FieldInt("FByteOrderOfChecksum", &R::FByteOrderOfChecksum, T_Motorola, T_Intel, T_Motorola),
      FieldBool("FGenrateKeyAutomatically", &R::FGenrateKeyAutomatically, true),
  });
  return table;
}

const TFieldTable<TBasicServiceCom>& TBasicServiceCom::DownloadFields() {
  using R = TBasicServiceCom;
  // Used only for combined services. The "FHexFilePath" key maps to FHexFileName; the loaders set
  // that member aside and open the file through SetHexFileName.
  static const TFieldTable<R> table({
      FieldText("FHexFilePath", &R::FHexFileName, ""),
      FieldBool("FDataFileIsChanged", &R::FDataFileIsChanged, false),
      FieldText("FCheckSumDllPath", &R::FCheckSumDllPath, ""),
      FieldInt("FRequstDataFormatID", &R::FRequstDataFormatID, 0),
      FieldInt("FTransferBlockCheckType", &R::FTransferBlockCheckType, 0),
      FieldInt("FBinExtractType", &R::FBinExtractType, 0),
      FieldInt("FBinStartAddr", &R::FBinStartAddr, 0),
      FieldText("FUserDefinedTransferExit", &R::FUserDefinedTransferExit, "37"),
      // Erase before download: 0 no, 1 once for all blocks, 2 per block.
      FieldInt("FEnableEraseBlock", &R::FEnableEraseBlock, 0, 0, 2),
      FieldInt("FEraseRoutineID", &R::FEraseRoutineID, 0xFF00),
      FieldBool("FEnableParaLength", &R::FEnableParaLength, true),
      FieldText("FRoutineControlExpectedResponse", &R::FRoutineControlExpectedResponse, "00"),
      FieldInt("FEnableBlockChecksum", &R::FEnableBlockChecksum, 0),
      FieldInt("FBlockCheckSumID", &R::FBlockCheckSumID, 0x0202),
      FieldBool("EnableParaLength_Chk", &R::FEnableParaLength_Chk, false),
      FieldText("FExpectedChecksumResponseString", &R::FExpectedChecksumResponseString, "00"),
      FieldBool("FUserDefMaxNumOfBlockLength", &R::FUserDefMaxNumOfBlockLength, false),
      // A block carries the service identifier, the sequence counter and at
      // least one byte, and is one message.
      FieldInt("FUserDefMaxNumOfBlockLengthValue", &R::FUserDefMaxNumOfBlockLengthValue,
               kDefaultMaxNumOfBlockLength, 3, kMaxMessageBytes),
      FieldText("FDataValidList", &R::FDataValidList, ""),
      FieldText("FSigPathAndData", &R::FSigPathAndData, ""),
      FieldText("FCRCPathAndData", &R::FCRCPathAndData, ""),
      // -1 is every block: a limit of 0 would make the download send nothing.
      FieldInt("FMaxDataFileBlock", &R::FMaxDataFileBlock, -1, -1,
               std::numeric_limits<int32_t>::max()),
      BlockMapListField(&R::FBlockMapList),
  });
  return table;
}

TFieldCheck TBasicServiceCom::SetField(const std::string& AKey, const std::string& AText) {
  // Service fields are tried first. Download fields are accepted only for a combined service, and
  // they are set under the data-file lock.
  if (Fields().Find(AKey) != nullptr) return Fields().Set(*this, AKey, AText);
  if (IsCombined() && DownloadFields().Find(AKey) != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(FDataFileLock);
    return DownloadFields().Set(*this, AKey, AText);
  }
  return {"is not a field of this service"};
}

// --- storage -----------------------------------------------------------------

void TBasicServiceCom::SaveData(pugi::xml_node ANode) const {
  Fields().SaveXml(*this, ANode, kXmlFlagsLower);
  // A combined service stores no parameter lists, only its download fields and checksum records.
  if (!IsCombined()) {
    auto child = [&ANode](const char* AName) {
      pugi::xml_node n = ANode.child(AName);
      // An existing list element is reused, so saving again into the same node does not duplicate
      // it.
      return n ? n : ANode.append_child(AName);
    };
    auto saveList = [&](const auto& AList, const char* AElement) {
      pugi::xml_node list = child(AElement);
      for (size_t i = 0; i < AList.size(); ++i) AList[i]->SaveData(list, static_cast<int32_t>(i));
    };
    saveList(FIDParameters, kParameterLists[0]);
    saveList(FReqParameters, kParameterLists[1]);
    saveList(FResParameters, kParameterLists[2]);
    return;
  }
  DownloadFields().SaveXml(*this, ANode, kXmlFlagsLower);
  const auto attrWriter = [&ANode](const std::string& AKey, const std::string& AValue) {
    pugi::xml_attribute a = ANode.attribute(AKey.c_str());
    (a ? a : ANode.append_attribute(AKey.c_str())) = AValue.c_str();
  };
  // The block checksum record is written with no suffix, and the whole-file record with the
  // "FileCRC" suffix.
  FCrcPara.SaveIni(attrWriter, "");
  FFileCrcPara.SaveIni(attrWriter, kFileCrcSuffix);
}

bool TBasicServiceCom::LoadData(pugi::xml_node ANode) {
  // Attributes that are absent keep the value the service has; a refused one
  // is logged and keeps it as well.
  const auto refused = [&ANode](const TField<TBasicServiceCom>& AField, const std::string& AText,
                                const std::string& ACause) {
    vLog(std::string(ANode.path().c_str()) + ": attribute " + AField.FKey + " \"" + AText + "\" " +
             ACause,
         LVL_ERROR);
  };
  // Absent attributes keep their value, so the counts are reset here. A service without count
  // attributes then gets no records instead of those of an earlier load.
  for (int32_t& c : FStoredCounts) c = 0;
  bool ok = Fields().LoadXml(*this, ANode, TAbsentKey::KeepValue, refused);

  // Only the three parameter lists may appear inside a service element.
  for (pugi::xml_node c = ANode.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string n = c.name();
    if (std::find(std::begin(kParameterLists), std::end(kParameterLists), n) ==
        std::end(kParameterLists)) {
      vLog(std::string(ANode.path().c_str()) + ": unknown element \"" + n + "\"", LVL_ERROR);
      ok = false;
    }
  }

  if (!IsCombined()) {
    // The lists are rebuilt from scratch, not merged.
    FIDParameters.clear();
    FReqParameters.clear();
    FResParameters.clear();
    // Record i of a list comes from its element "Data" + i.
    auto loadList = [&](auto& AList, const char* AElement, int32_t ACount, TBYTEORDER AOrder) {
      pugi::xml_node list = ANode.child(AElement);
      for (int32_t i = 0; i < ACount; ++i) {
        const std::string el = "Data" + std::to_string(i);
        if (!list.child(el.c_str())) {
          vLog(std::string(ANode.path().c_str()) + "/" + AElement + ": element \"" + el +
                   "\" is missing",
               LVL_ERROR);
          ok = false;
        }
        // A record is created even when its element is missing, so the list still holds the stored
        // count.
        auto p = NewRecord(AList, i, AOrder);
        // LoadData is called before ok is tested, so every record loads even after an earlier
        // failure.
        ok = p->LoadData(list, i) && ok;
        AList.push_back(std::move(p));
      }
    };
    // ID parameters take the request byte order.
    loadList(FIDParameters, kParameterLists[0], FStoredCounts[0], FReqParaByteOrder);
    loadList(FReqParameters, kParameterLists[1], FStoredCounts[1], FReqParaByteOrder);
    loadList(FResParameters, kParameterLists[2], FStoredCounts[2], FResParaByteOrder);
    LinkPParameters();
    return ok;
  }

  // The data file is opened once its options are read.
  const std::string previousFile = FHexFileName;
  // The fields pass sets FHexFileName to the stored name. The old name is put back so
  // SetHexFileName later sees the real previous file.
  ok = DownloadFields().LoadXml(*this, ANode, TAbsentKey::KeepValue, refused) && ok;
  const std::string hexFile = FHexFileName;
  FHexFileName = previousFile;
  for (auto [crc, suffix] : {std::pair{&FCrcPara, ""}, std::pair{&FFileCrcPara, kFileCrcSuffix}}) {
    // An older file without the record keeps the default algorithm.
    if (!ANode.attribute(("CRCName" + std::string(suffix)).c_str())) continue;
    // The checksum record is read relative to the module's diagnostic configuration directory.
    if (!crc->LoadData(ANode, GetDiagnosticConfigurationDirectory(FModuleIndex), suffix)) {
      vLog(std::string(ANode.path().c_str()) + ": checksum record \"" + suffix +
               "\" is invalid, default algorithm used",
           LVL_ERROR);
      ok = false;
    }
  }
  // SetHexFileName marks the file as changed. The stored flag and valid list are captured first,
  // so loading does not count as a change.
  const bool changed = FDataFileIsChanged;
  const std::string validList = FDataValidList;
  SetHexFileName(hexFile);
  // The stored valid list is applied only to a file that loaded.
  if (FHexFileIsReady && !validList.empty()) SetDataValidList(validList);
  FDataFileIsChanged = changed;
  return ok;
}

void TBasicServiceCom::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  const std::string& s = ASection;
  Fields().SaveIni(*this, AIni, s);
  if (!IsCombined()) {
    auto saveList = [&](const auto& AList, const char* ASuffix) {
      // Records go to their own sections: section "Svc3" gives "Svc3_IDPara0", "Svc3_ReqPara0" and
      // so on.
      for (size_t i = 0; i < AList.size(); ++i)
        AList[i]->SaveIni(AIni, s + ASuffix + std::to_string(i));
    };
    saveList(FIDParameters, "_IDPara");
    saveList(FReqParameters, "_ReqPara");
    saveList(FResParameters, "_ResPara");
    return;
  }
  DownloadFields().SaveIni(*this, AIni, s);
  const auto iniWriter = [&AIni, &s](const std::string& AKey, const std::string& AValue) {
    AIni.WriteString(s, AKey, AValue);
  };
  FCrcPara.SaveIni(iniWriter, "");
  FFileCrcPara.SaveIni(iniWriter, kFileCrcSuffix);
}

void TBasicServiceCom::LoadIni(TCustomIniFile& AIni, const std::string& ASection) {
  const std::string& s = ASection;
  // Counts are reset so that absent keys create no records.
  for (int32_t& c : FStoredCounts) c = 0;
  Fields().LoadIni(*this, AIni, s);
  // A service stored without a GUID gets a new one.
  if (FGUID.empty()) FGUID = NewGUIDString();
  if (!IsCombined()) {
    FIDParameters.clear();
    FReqParameters.clear();
    FResParameters.clear();
    auto loadList = [&](auto& AList, const char* ASuffix, int32_t ACount, TBYTEORDER AOrder) {
      for (int32_t i = 0; i < ACount; ++i) {
        // Records are loaded for each counted index whether or not their section exists.
        auto p = NewRecord(AList, i, AOrder);
        p->LoadIni(AIni, s + ASuffix + std::to_string(i));
        AList.push_back(std::move(p));
      }
    };
    loadList(FIDParameters, "_IDPara", FStoredCounts[0], FReqParaByteOrder);
    loadList(FReqParameters, "_ReqPara", FStoredCounts[1], FReqParaByteOrder);
    loadList(FResParameters, "_ResPara", FStoredCounts[2], FResParaByteOrder);
    LinkPParameters();
    return;
  }
  // The data file is opened once its options are read.
  const std::string previousFile = FHexFileName;
  DownloadFields().LoadIni(*this, AIni, s);
  const std::string hexFile = FHexFileName;
  FHexFileName = previousFile;
  const bool changed = FDataFileIsChanged;
  for (auto [crc, suffix] : {std::pair{&FCrcPara, ""}, std::pair{&FFileCrcPara, kFileCrcSuffix}}) {
    const std::string sfx = suffix;
    if (!AIni.ValueExists(s, "CRCName" + sfx)) continue;
    const bool loaded = crc->LoadIni(
        [&AIni, &s](const std::string& AKey) -> std::optional<std::string> {
          if (!AIni.ValueExists(s, AKey)) return std::nullopt;
          return AIni.ReadString(s, AKey, "");
        },
        sfx);
    // A refused checksum record is only logged; this method has no result to report it.
    if (!loaded) {
      vLog(AIni.FileName() + ": [" + s + "] checksum record \"" + sfx +
               "\" is invalid, default algorithm used",
           LVL_ERROR);
    }
  }
  // The file is opened only now, after the download options and checksum records have been read.
  SetHexFileName(hexFile);
  if (FHexFileIsReady && !FDataValidList.empty()) SetDataValidList(FDataValidList);
  FDataFileIsChanged = changed;
  // Unlike LoadData, this also registers the data-file variable and publishes the CRC and
  // signature arrays.
  RegisterDataFileName(true);
  PublishFigures();
}

// ---------------------------------------------------------------------------
// TServiceCom

TServiceCom::TServiceCom() = default;

TServiceCom::~TServiceCom() {
  // Start and result variables are not unregistered here. T_UDS_Basic_Class frees its sub-services
  // with FreeData(true) before destroying them.
  FreeData(false);
}

void TServiceCom::IniBasicServiceData(int32_t AModuleIndex, TBYTEORDER AByteOrder,
                                      T_UDS_Basic_Class* AParent, const std::string& AGUID) {
  FModuleIndex = AModuleIndex;
  FParceFromDBC = false;
  // The flag is cleared without unregistering anything, so a caller replacing a registered service
  // must unregister first, as CopyFrom does through FreeData(true).
  FIsRegSystemVar = false;
  FParent = AParent;
  FDBService.reset();
  // Any database service is dropped; only one of the two services exists at a time.
  FBasicService = std::make_unique<TBasicServiceCom>();
  FBasicService->IniData(AModuleIndex, AByteOrder, this, AGUID, AParent);
}

void TServiceCom::IniDBServiceData(int32_t AModuleIndex, T_UDS_Basic_Class* AParent,
                                   int32_t AUDSTypeIndex) {
  FModuleIndex = AModuleIndex;
  FParent = AParent;
  FParceFromDBC = true;
  FIsRegSystemVar = false;
  FBasicService.reset();
  const TDiagDatabaseHooks& hooks = DiagDatabaseHooks();
  // A database service exists only when the hooks supply a factory.
  FDBService = hooks.FNewService != nullptr ? hooks.FNewService() : nullptr;
  if (!FDBService) {
    vLog("This program has no diagnostic database; the database service stays empty",
         LVL_ERROR);
    // Without one, both services are null, so the getters below return their empty defaults.
    return;
  }
  FDBService->FUDSTypeIndex = AUDSTypeIndex;
}

std::string TServiceCom::GetUDSServicePDU(bool AIsRequest, bool ATemplate) {
  if (FBasicService) return FBasicService->GetBasicUDSServicePDU(AIsRequest, ATemplate);
  // A database service builds only requests; responses and failures give "Error".
  if (FDBService && AIsRequest) {
    std::vector<uint8_t> bytes;
    if (FDBService->GetRequestDataArray(bytes)) {
      std::string text;
      for (uint8_t b : bytes) text += Hex2(b);
      return text;
    }
  }
  return "Error";
}

std::vector<uint8_t> TServiceCom::GetReqByteArray() const {
  // Returns a copy of the bytes from the last request build; empty when there is no service.
  if (FBasicService) return FBasicService->FReqByteArray;
  return FDBService ? FDBService->FDBReqByteArray : std::vector<uint8_t>{};
}

std::vector<uint8_t> TServiceCom::GetResByteArray() const {
  // Response arrays come only from a basic service.
  return FBasicService ? FBasicService->FResByteArray : std::vector<uint8_t>{};
}

std::vector<uint8_t> TServiceCom::GetResByteArrayMask() const {
  return FBasicService ? FBasicService->FResByteArrayMask : std::vector<uint8_t>{};
}

void TServiceCom::ProcRevDatas(const uint8_t* AData, int32_t ALength) {
  if (FBasicService) FBasicService->ProcRevDatas(AData, ALength);
}

void TServiceCom::FreeData(bool AUnregister) {
  // AUnregister decides whether the start and result variables are removed as well.
  if (AUnregister && FIsRegSystemVar) DoRegSystemVar(false);
  if (FBasicService) {
    FBasicService->FreeData();
    FBasicService.reset();
  }
  if (FDBService) {
    FDBService->FreeData();
    FDBService.reset();
  }
}

bool TServiceCom::GetIsFunctionID() const {
  // The flag is stored as an integer, and any value of 1 or more counts as set.
  return FBasicService && FBasicService->FIsFunctionID >= 1;
}

void TServiceCom::SetIsFunctionID(bool AValue) {
  if (FBasicService) FBasicService->FIsFunctionID = AValue ? 1 : 0;
}

bool TServiceCom::GetHasResponse() const {
  if (FBasicService) return FBasicService->FHasResponse >= 1;
  return FDBService && FDBService->hasResponse();
}

std::string TServiceCom::GetServiceName() const {
  if (FBasicService) return FBasicService->FServiceName;
  return FDBService ? FDBService->FServiceName : std::string();
}

void TServiceCom::SetServiceName(const std::string& AName) {
  if (FBasicService) {
    FBasicService->SetServiceName(AName);
    return;
  }
  // Nothing to do without a database service or when the name is unchanged.
  if (!FDBService || FDBService->FServiceName == AName) return;
  // Registered start/result variables move to the new name.
  if (FIsRegSystemVar) {
    DoRegSystemVar(false);
    FDBService->FServiceName = AName;
    DoRegSystemVar(true);
  } else {
    FDBService->FServiceName = AName;
  }
}

std::string TServiceCom::GetGUID() const {
  if (FBasicService) return FBasicService->FGUID;
  return FDBService ? FDBService->FServiceGUID : std::string();
}

void TServiceCom::SetGUID(const std::string& AGUID) {
  // Sets the GUID on whichever service exists.
  if (FBasicService) FBasicService->FGUID = AGUID;
  if (FDBService) FDBService->FServiceGUID = AGUID;
}

bool TServiceCom::GetIsGetSeed() const {
  return FBasicService && FBasicService->FIsGetSeed();
}
bool TServiceCom::GetIsSendKey() const {
  return FBasicService && FBasicService->FIsSendKey();
}

bool TServiceCom::GetIsMainTainOriginalFileStruct() const {
  return FBasicService && FBasicService->FMainTainOriginalFileStruct;
}
void TServiceCom::SetIsMainTainOriginalFileStruct(bool AValue) {
  if (FBasicService) FBasicService->FMainTainOriginalFileStruct = AValue;
}
bool TServiceCom::GetIsHideDeleteButton() const {
  return FBasicService && FBasicService->FHideDeleteButton;
}
void TServiceCom::SetIsHideDeleteButton(bool AValue) {
  if (FBasicService) FBasicService->FHideDeleteButton = AValue;
}
bool TServiceCom::GetIsDifferentChecksum() const {
  return FBasicService && FBasicService->FBlockAndFileUseDiffrentChecksum;
}
void TServiceCom::SetIsDifferentChecksum(bool AValue) {
  if (FBasicService) FBasicService->FBlockAndFileUseDiffrentChecksum = AValue;
}

int32_t TServiceCom::GetUDSTypeIndex() const {
  if (FBasicService) return FBasicService->FUDSTypeIndex();
  return FDBService ? FDBService->FUDSTypeIndex : -1;
}

int32_t TServiceCom::GetServiceCode() const {
  if (FBasicService) return FBasicService->FServiceCode;
  return FDBService ? FDBService->FServiceCode : 0;
}

void TServiceCom::SetServiceCode(int32_t ACode) {
  if (FBasicService) FBasicService->FServiceCode = ACode;
  if (FDBService) FDBService->FServiceCode = ACode;
}

std::string TServiceCom::FServiceCodeString() const {
  if (FBasicService) return FBasicService->FServiceCodeString();
  // A database service shows only its service byte.
  return Hex2(static_cast<uint32_t>(GetServiceCode()));
}

void TServiceCom::CopyFrom(const TServiceCom& ASource) {
  // The old contents are freed and their variables unregistered before a service of the source's
  // kind is created.
  FreeData(true);
  if (ASource.FDBService) {
    IniDBServiceData(ASource.FModuleIndex, ASource.FParent, ASource.FDBService->FUDSTypeIndex);
    if (FDBService) ASource.FDBService->CopyDataTo(*FDBService);
  } else {
    // The fresh GUID and the byte order given here are temporary: CopyDataTo overwrites the stored
    // fields, and SetGUID below takes the source's GUID.
    IniBasicServiceData(ASource.FModuleIndex, T_Motorola, nullptr, NewGUIDString());
    if (ASource.FBasicService) ASource.FBasicService->CopyDataTo(*FBasicService);
    // The parent comes from the copied data because the basic service was created without one.
    FParent = FBasicService->FParent;
  }
  FAddressing = ASource.FAddressing;
  SetServiceCode(ASource.GetServiceCode());
  if (FBasicService) FBasicService->SetServiceNameWithOutRegSystemVar(ASource.GetServiceName());
  if (FDBService) FDBService->FServiceName = ASource.GetServiceName();
  SetIsFunctionID(ASource.GetIsFunctionID());
  // The copy ends up with the source's GUID, so FIsNameUnique treats the two as the same service.
  SetGUID(ASource.GetGUID());
  // Start and result variables are registered last, under the copied name.
  if (ASource.FIsRegSystemVar) DoRegSystemVar(true);
}

void TServiceCom::DoRegSystemVar(bool ARegister) {
  // The flag is set before any variable is touched, whatever the outcome of registration.
  FIsRegSystemVar = ARegister;
  const std::string category = FCategoryName(FModuleIndex);
  const std::string names[2] = {FStartNameString(), FResultNameString()};
  if (ARegister) {
    static const char* const kComments[2] = {
        "Start/stop the diagnostic flow: >0: start test; =0: abort test; <0: invalid",
        "Result of the test flow: 0 is Idle, 1 is executing, 2 is success, 3 is failed"};
    for (int i = 0; i < 2; ++i) {
      // Existing variables are left as they are, so registering again does not reset a running
      // value to 0.
      if (InternalGetSystemVar(names[i], category, false)) continue;
      auto var = InternalRegSystemVar(names[i], category, GetLang_Service(kComments[i]),
                                      "Diagnostic", svtInt32, false, 0, kSystemVarMax, true);
      if (var) var->SetInt(0);
    }
  } else {
    for (const std::string& n : names) {
      // Only variables that exist are unregistered.
      if (InternalGetSystemVar(n, category, false)) InternalUnregSystemVar(category, n);
    }
  }
}

void TServiceCom::SaveData(pugi::xml_node AParent, int32_t AIndex) const {
  // Each sub-service is stored in the element "TServiceParameter" + AIndex, which is reused if it
  // already exists.
  const std::string name = "TServiceParameter" + std::to_string(AIndex);
  pugi::xml_node node = AParent.child(name.c_str());
  if (!node) node = AParent.append_child(name.c_str());
  pugi::xml_attribute a = node.attribute("isRegSystemVar");
  (a ? a : node.append_attribute("isRegSystemVar")) = FIsRegSystemVar;
  // A database service stores only the registration flag.
  if (FBasicService) FBasicService->SaveData(node);
}

bool TServiceCom::LoadData(pugi::xml_node AParent, int32_t AIndex) {
  const std::string name = "TServiceParameter" + std::to_string(AIndex);
  pugi::xml_node node = AParent.child(name.c_str());
  if (!node) {
    vLog(std::string(AParent.path().c_str()) + ": element \"" + name + "\" is missing", LVL_ERROR);
    // A missing element fails before any state changes.
    return false;
  }
  TAttrReader r(node);
  bool reg = false;
  // An absent attribute leaves reg false.
  r.Bool("isRegSystemVar", reg);
  // The flag is stored without registering the variables, unlike LoadIni.
  FIsRegSystemVar = reg;
  bool ok = r.Ok();
  if (FBasicService) ok = FBasicService->LoadData(node) && ok;
  return ok;
}

void TServiceCom::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  AIni.WriteBool(ASection, "isRegSystemVar", FIsRegSystemVar);
  // The flag and the service's fields share one section.
  if (FBasicService) FBasicService->SaveIni(AIni, ASection);
}

void TServiceCom::LoadIni(TCustomIniFile& AIni, const std::string& ASection) {
  if (FBasicService) FBasicService->LoadIni(AIni, ASection);
  // The service's own data loads first, so the variables are registered under the loaded name.
  if (AIni.ReadBool(ASection, "isRegSystemVar", false)) DoRegSystemVar(true);
}
