/*
 * Loads a diagnostic database for one module and applies a chosen variant of it to the module's
 * service classes. A load either runs an external converter on a package in a private temporary
 * directory and reads the JSON files it writes, or reads a binary cache file written by an earlier
 * conversion. Both paths end in InternalCreateDiagDBByParsedResults, which parses the JSON into a
 * TOdx held in FOdxPdxObject and, after a conversion, keeps the text as the next cache.
 * LoadPdxPackageToLocalDB then fills the transport parameters and per-class service objects from
 * one variant and calls the registered listeners. A key/value store is read from a per-module INI
 * file in the constructor, written back in the destructor, and passed to every JSON load.
 */
#include "database/OdxImpl.h"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "database/DBDiagService.h"
#include "database/DiagLog.h"
#include "host/DiagnosticUtils.h"
#include "host/IniFile.h"
#include "host/ProcessRunner.h"
#include "services/Parameters.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"

namespace fs = std::filesystem;

namespace {

// Shared by every TOdxImpl: SetParserPath writes the override under this lock and ParserPath reads
// it.
std::mutex gParserPathLock;
std::string gParserPath;  // set by SetParserPath

// Resolves the /proc/self/exe link; on any error the result is empty, so ParserPath then looks for
// "/pdbparser".
std::string ExecutableDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

std::string FileNameOf(const std::string& APath) {
  return fs::path(APath).filename().string();
}

// A private directory for one converter run, removed with the object.
class TTempDir {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the directory; on failure FPath stays empty,
  // which callers test through Path().
  TTempDir() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "fennick-pdx-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) FPath = tmpl;
  }
  // Removes the directory and everything the converter wrote into it; errors are ignored.
  ~TTempDir() {
    std::error_code ec;
    if (!FPath.empty()) fs::remove_all(FPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Little-endian: 1 becomes the bytes 01 00 00 00, and -1 becomes FF FF FF FF through the unsigned
// conversion.
void PutI32(std::string& AOut, int32_t AValue) {
  const auto u = static_cast<uint32_t>(AValue);
  for (int i = 0; i < 4; ++i) AOut += static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Needs APos <= size; with fewer than 4 bytes left it returns false and leaves APos where it was.
bool GetI32(std::string_view AIn, size_t& APos, int32_t& AValue) {
  if (AIn.size() - APos < 4) return false;
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<uint8_t>(AIn[APos + i])) << (8 * i);
  APos += 4;
  AValue = static_cast<int32_t>(u);
  return true;
}

// A length-prefixed string (copied to AOut unless null); false when the
// length does not fit the rest.
bool GetString(std::string_view AIn, size_t& APos, std::string* AOut) {
  int32_t len = 0;
  if (!GetI32(AIn, APos, len)) return false;
  // A negative length, or one longer than the rest after the 4-byte prefix (for example 12 with 10
  // bytes left), fails; APos has then already moved past the prefix.
  if (len < 0 || static_cast<uint64_t>(len) > AIn.size() - APos) return false;
  if (AOut != nullptr) AOut->assign(AIn.substr(APos, static_cast<size_t>(len)));
  APos += static_cast<size_t>(len);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the comparam mapping

bool OdxComparamInteger(const std::string& AText, int64_t& AValue) {
  // Trims surrounding whitespace, then takes "$1A" or "0x1A" as hex (both 26) and anything else as
  // decimal; "0x" alone stays decimal and fails on the 'x'.
  std::string t = AText;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    t.erase(0, 1);
    base = 16;
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.erase(0, 2);
    base = 16;
  }
  // Rejects empty text, more than 20 characters, a leading '+' and a hex text starting with '-';
  // strtoll must consume everything and set no errno, so out-of-range values fail.
  if (t.empty() || t.size() > 20 || t[0] == '+' || (base == 16 && t[0] == '-')) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  AValue = v;
  return true;
}

std::string OdxAddressingFormatIdType(int64_t AFormat) {
  // 29-bit addressing formats (normal, fixed, extended, mixed; with and
  // without flow control and padding). Every other value, the 11-bit formats
  // 0, 4, 5, 8, 12, 13, 32, 36, 37, 40, 44, 45, 48, 52, 53, 56, 60, 61 among
  // them, is a standard identifier.
  static const int64_t k29Bit[] = {2,  6,  7,  10, 14, 15, 34, 38, 39,
                                   42, 46, 47, 50, 54, 55, 58, 62, 63};
  // Linear search over the 18 listed values: 34 gives "Extended", 32 gives "Standard".
  return std::find(std::begin(k29Bit), std::end(k29Bit), AFormat) != std::end(k29Bit) ? "Extended"
                                                                                      : "Standard";
}

// ---------------------------------------------------------------------------
// Life cycle and value store

TOdxImpl::TOdxImpl(int32_t ADiagID)
    : FDiagID(ADiagID), FPdxDataValue(std::make_unique<TPdxDataValue>()) {
  // FPdxDataValue is created in the initializer list, so the store exists before it is filled
  // here.
  LoadValueStore();
}

// Listeners are dropped under their lock first, then the database is released, and the value store
// is written last.
TOdxImpl::~TOdxImpl() {
  {
    std::lock_guard<std::mutex> g(FEventLock);
    FOnDBChangedEvents.clear();
  }
  FOdxPdxObject.reset();
  SaveValueStore();
}

// Reads DBTableItem, then sections DBTableConfig0 up to that count less one; a missing section is
// skipped, a negative count reads nothing, and the count is capped at 1048576.
void TOdxImpl::LoadValueStore() {
  const std::string file = GetDiagnosticPdxDataFile(FDiagID);
  if (file.empty()) return;
  DoIni(file, [&](TCustomIniFile& AIni) {
    const int32_t n = AIni.ReadInteger("DBTableConfig", "DBTableItem", 0);
    const int32_t kMaxItems = 1 << 20;
    for (int32_t i = 0; i < std::min(n, kMaxItems); ++i) {
      const std::string sec = "DBTableConfig" + std::to_string(i);
      if (!AIni.SectionExists(sec)) continue;
      FPdxDataValue->Add(AIni.ReadString(sec, "Key", ""), AIni.ReadString(sec, "Value", ""));
    }
  });
}

// Returns DoIni's result, or false when this module has no store file name.
bool TOdxImpl::SaveValueStore() {
  const std::string file = GetDiagnosticPdxDataFile(FDiagID);
  if (file.empty()) return false;
  return DoIni(file, [&](TCustomIniFile& AIni) {
    // Sections of a larger table written earlier go first.
    for (const std::string& s : AIni.ReadSections())
      if (s.rfind("DBTableConfig", 0) == 0) AIni.EraseSection(s);
    int32_t i = 0;
    // The header holds the count; items are numbered 0, 1, ... in ForEach order, so a table of 3
    // written over one of 5 leaves no sections 3 and 4 after the erase above.
    AIni.WriteInteger("DBTableConfig", "DBTableItem", static_cast<int32_t>(FPdxDataValue->Count()));
    FPdxDataValue->ForEach([&](const std::string& AKey, const std::string& AValue) {
      const std::string sec = "DBTableConfig" + std::to_string(i++);
      AIni.WriteString(sec, "Key", AKey);
      AIni.WriteString(sec, "Value", AValue);
    });
  });
}

// ---------------------------------------------------------------------------
// Loading

std::string TOdxImpl::ParserPath() {
  {
    // An explicit path from SetParserPath wins, even if the file does not exist.
    std::lock_guard<std::mutex> g(gParserPathLock);
    if (!gParserPath.empty()) return gParserPath;
  }
  // Next, a pdbparser beside the running executable.
  const std::string beside = ExecutableDir() + "/pdbparser";
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
#ifdef FENNICK_BUILD_TREE_PDBPARSER
  if (fs::exists(FENNICK_BUILD_TREE_PDBPARSER, ec)) return FENNICK_BUILD_TREE_PDBPARSER;
#endif
  // Nothing found: the path beside the executable is returned anyway, and InternalLoadPdxOdx
  // reports it as missing.
  return beside;
}

// An empty path puts ParserPath back to searching.
void TOdxImpl::SetParserPath(const std::string& APath) {
  std::lock_guard<std::mutex> g(gParserPathLock);
  gParserPath = APath;
}

// The path must name an existing regular file; IsParsedPdxDBFile chooses between reading a cache
// and running the converter.
bool TOdxImpl::LoadPdxOdxDatabase(const std::string& APath) {
  std::error_code ec;
  if (APath.empty() || !fs::is_regular_file(APath, ec)) {
    DBLog("Database file not exists: ", APath);
    return false;
  }
  if (IsParsedPdxDBFile(APath)) return InternalLoadpPdx(APath);
  return InternalLoadPdxOdx(APath);
}

// The classes last filled by LoadPdxPackageToLocalDB are emptied and the pointer cleared, so a
// later call does not touch them again.
void TOdxImpl::RemoveDatabase() {
  if (FAppliedClasses != nullptr)
    for (const auto& c : *FAppliedClasses)
      if (c) c->FreeDBServiceDatas();
  FAppliedClasses = nullptr;
  if (!FOdxPdxObject) return;
  FOdxPdxObject.reset();
#ifdef __GLIBC__
  // A database is hundreds of thousands of small records: hand the freed
  // pages back instead of keeping them in the heap's free lists.
  malloc_trim(0);
#endif
}

// The parser is checked before RemoveDatabase, so a missing parser leaves the current database
// loaded; every later failure leaves none.
bool TOdxImpl::InternalLoadPdxOdx(const std::string& APath) {
  const std::string parser = ParserPath();
  std::error_code ec;
  if (!fs::exists(parser, ec)) {
    DBLog("Error: DB Parser not exists: ", parser);
    return false;
  }
  RemoveDatabase();
  const std::string name = FileNameOf(APath);
  vLog(vLang.GetLang("Loading", "Forms") + ": " + name, LVL_INFO);

  // Lives to the end of the function, so the JSON files are read before the directory is removed.
  TTempDir out;
  if (out.Path().empty()) {
    DBLog("Error: no temporary directory for the database parser");
    return false;
  }
  TProcessRequest req;
  // Arguments: parser, the mode "pdx", the source, the output directory, and "1" when progress
  // output is wanted.
  req.Argv = {parser, "pdx", APath, out.Path()};
  if (FShowProgress) req.Argv.push_back("1");
  req.TimeoutMs = FParserTimeoutMs;
  // OutputCap is set to 4 << 20, that is 4194304.
  req.OutputCap = 4u << 20;
  vLog(vLang.GetLang("Executing: ") + parser + " pdx \"" + APath + "\" \"" + out.Path() + "\"" +
           (FShowProgress ? " 1" : ""),
       LVL_INFO);
  const TProcessResult r = RunExternalProgram(req);
  // Logs at most 200 lines of a stream; empty lines count toward the 200 but are not logged.
  auto logLines = [](const std::string& AText, int32_t ALevel) {
    std::istringstream s(AText);
    std::string line;
    int32_t count = 0;
    while (std::getline(s, line) && count++ < 200)
      if (!line.empty()) vLog(line, ALevel);
  };
  if (FShowProgress) logLines(r.StdOut, LVL_HINT);
  // Any status other than Exited fails the load, with r.Error and the converter's stderr logged.
  if (r.Status != TProcessStatus::Exited) {
    DBLog("Database Parser return incorrect result: ", r.Error + ", parsing failed: " + APath);
    logLines(r.StdErr, LVL_ERROR);
    return false;
  }
  // The converter's warnings (skipped elements) and errors name file and line.
  logLines(r.StdErr, r.ExitCode == 0 ? LVL_WARNING : LVL_ERROR);
  if (r.ExitCode != 0) {
    DBLog("Database Parser return incorrect result: ",
          std::to_string(r.ExitCode) + ", parsing failed: " + APath);
    return false;
  }
  const std::string result = (fs::path(out.Path()) / "PdxOdxParser.ini").string();
  if (!fs::exists(result, ec)) {
    DBLog("Error parsing ", name + ", result not exists: " + result);
    return false;
  }
  // Flags are read from sections db0, db1, ... for at most 1024 databases, and a count of 0 or
  // less ends the load.
  int32_t count = 0;
  std::vector<bool> ok;
  DoIni(result, [&](TCustomIniFile& AIni) {
    count = AIni.ReadInteger("Results", "DBCount", 0);
    for (int32_t i = 0; i < std::clamp(count, 0, 1024); ++i)
      ok.push_back(AIni.ReadBool("db" + std::to_string(i), "ParseOK", false));
  });
  if (count <= 0) {
    DBLog("No PdxOdx database found in file: ", APath);
    return false;
  }
  // Each JSON that loads replaces FOdxPdxObject and writes the same cache name, so the last good
  // one remains; the call comes before || loaded so it runs even after an earlier success.
  bool loaded = false;
  for (size_t i = 0; i < ok.size(); ++i) {
    if (!ok[i]) {
      DBLog("Parse failed: ", APath);
      continue;
    }
    vLog(vLang.GetLang("Loading", "Forms") + ": " + name, LVL_INFO);
    const std::string json =
        (fs::path(out.Path()) / ("PdxOdx" + std::to_string(i) + ".json")).string();
    TDBText text;
    std::string error;
    // A file above TOdx::kMaxJsonFileSize or unreadable is logged and skipped.
    if (!text.Load(json, TOdx::kMaxJsonFileSize, error)) {
      DBLog("Can not read database JSON file: ", error);
      continue;
    }
    const size_t size = text.View().size();
    loaded =
        InternalCreateDiagDBByParsedResults(std::move(text), 0, size, false, APath, json) || loaded;
  }
  if (!loaded) return false;
  DBLog("Successfully parsed: ", APath, LVL_OK);
  return true;
}

// Takes ownership of the text; json is the window AJsonPos..AJsonPos+AJsonSize inside it, which
// LoadJson parses where it lies.
bool TOdxImpl::InternalCreateDiagDBByParsedResults(TDBText&& AText, size_t AJsonPos,
                                                   size_t AJsonSize, bool AFromCache,
                                                   const std::string& ASourcePath,
                                                   const std::string& AJsonName) {
  TDBText text = std::move(AText);
  const std::string_view json = text.View().substr(AJsonPos, AJsonSize);
  // The cache is written beside first, while the whole text is at hand (it is
  // handed back as it is parsed), and takes its place once the text has
  // loaded.
  const std::string cache =
      AFromCache ? std::string() : MakeParsedPdxOdxFileName(FDiagID, ASourcePath);
  // No cache from a cache load, when no cache name is produced, or when the write fails; only then
  // is the rename below skipped.
  const bool cacheWritten = !cache.empty() && WriteCacheFile(cache + ".part", ASourcePath, json);
  auto db = std::make_unique<TOdx>();
  std::string error;
  // On a parse failure the partly written cache is removed, so no cache ever holds text that
  // failed to load.
  if (!db->LoadJson(json, true, FPdxDataValue.get(), error, &text)) {
    DBLog("Database file is invalid: ", AJsonName + ": " + error);
    std::error_code ec;
    if (cacheWritten) fs::remove(cache + ".part", ec);
    return false;
  }
  // Frees the text once the parsed records exist.
  text.Clear();
  if (cacheWritten) {
    std::error_code ec;
    // A failed rename is logged and the .part file removed, but the load still succeeds.
    fs::rename(cache + ".part", cache, ec);
    if (ec) {
      DBLog("Can not write database file: ", cache + ": " + ec.message());
      fs::remove(cache + ".part", ec);
    }
  }
  // Resolving the references never fails the load (it logs what is missing).
  db->SyncData();
  db->FOriginalFileName = ASourcePath;
  // From a cache, the cache file's own path is kept; after a conversion, the new cache path.
  db->FDBFileName = AFromCache ? AJsonName : cache;
  // Replaces whatever database was loaded before.
  FOdxPdxObject = std::move(db);
  return true;
}

// The cache stream: version 1, the source name, the JSON text, a 0.
bool TOdxImpl::WriteCacheFile(const std::string& APath, const std::string& ASourcePath,
                              std::string_view AJsonText) {
  // Lengths are stored as int32, so longer texts cannot be written. Example: source "a.pdx" and
  // 100 bytes of JSON give 4 + 4 + 5 + 4 + 100 + 4 = 121 bytes.
  if (AJsonText.size() > static_cast<size_t>(INT32_MAX) ||
      ASourcePath.size() > static_cast<size_t>(INT32_MAX))
    return false;
  std::string head;
  PutI32(head, 1);
  PutI32(head, static_cast<int32_t>(ASourcePath.size()));
  head += ASourcePath;
  PutI32(head, static_cast<int32_t>(AJsonText.size()));
  std::string tail;
  PutI32(tail, 0);
  std::ofstream f(APath, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(head.data(), static_cast<std::streamsize>(head.size())) ||
      !f.write(AJsonText.data(), static_cast<std::streamsize>(AJsonText.size())) ||
      !f.write(tail.data(), static_cast<std::streamsize>(tail.size())) || !f.flush()) {
    // Any failed write or flush removes the partial file.
    DBLog("Can not write database file: ", APath);
    f.close();
    std::error_code ec;
    fs::remove(APath, ec);
    return false;
  }
  return true;
}

// The cache is read with one read into a buffer with room after its end, and
// the JSON text is parsed where it lies in that buffer: no copy of it and no
// temporary file.
bool TOdxImpl::InternalLoadpPdx(const std::string& APath) {
  // The current database is released first, so a corrupt cache leaves none loaded; files above
  // kMaxCacheFileSize fail here.
  RemoveDatabase();
  TDBText data;
  std::string error;
  if (!data.Load(APath, kMaxCacheFileSize, error)) {
    DBLog("database file is corrupted: ", FileNameOf(APath));
    return false;
  }
  const std::string_view stream = data.View();
  size_t pos = 0, jsonPos = 0, jsonSize = 0;
  int32_t version = 0;
  std::string source;
  bool ok = GetI32(stream, pos, version) && version == 1 && GetString(stream, pos, &source);
  if (ok) {
    // Taken before GetString moves pos: with source "a.pdx" the JSON length sits at bytes 13..16
    // and the JSON starts at 17.
    jsonPos = pos + 4;  // after the length
    ok = GetString(stream, pos, nullptr);
  }
  if (!ok) {
    DBLog("database file is corrupted: ", FileNameOf(APath));
    return false;
  }
  // pos is now past the JSON, so this is its stored length; the trailing 0 is not checked.
  jsonSize = pos - jsonPos;
  return InternalCreateDiagDBByParsedResults(std::move(data), jsonPos, jsonSize, true, source,
                                             APath);
}

// ---------------------------------------------------------------------------
// Variants

TDiagServicePackage* TOdxImpl::GetDiagVariant(int32_t AIndex) {
  // Null when no database is loaded; the index is checked inside TOdx.
  return FOdxPdxObject ? FOdxPdxObject->GetDiagVariant(AIndex) : nullptr;
}

std::string TOdxImpl::GetDiagVariantShortName(int32_t AIndex) {
  const TDiagServicePackage* variant = GetDiagVariant(AIndex);
  // Empty when there is no variant at that index.
  return variant != nullptr ? variant->FShortName : std::string();
}

std::vector<std::string> TOdxImpl::GetDiagVariantList() const {
  return FOdxPdxObject ? FOdxPdxObject->GetDiagVariantList() : std::vector<std::string>{};
}

namespace {
// The name of the communication parameter a reference names: its short name
// when the converter gave it, else the part of a transport ID after
// "ISO_15765_2.".
std::string_view ComparamName(const TCOMParamRef& ARef) {
  // "ISO_15765_2.CP_BlockSize" gives "CP_BlockSize"; any other ID without a short name gives an
  // empty name, which apply ignores. The view points into ARef.
  if (!ARef.FShortName.empty()) return ARef.FShortName;
  constexpr std::string_view kTransport = "ISO_15765_2.";
  const std::string_view id = ARef.FIDRef;
  return id.substr(0, kTransport.size()) == kTransport ? id.substr(kTransport.size())
                                                       : std::string_view();
}
}  // namespace

void TOdxImpl::UpdateTpAndSrvParameter(TDiagServicePackage& AVariant, T_TP_Para& ATp) {
  // Reset so each flag says only whether this variant gave that identifier.
  FVariantCanIds = {};
  // Sets the field only on a parse; the int64 is narrowed by static_cast.
  auto integer = [](const std::string& AText, int32_t& AField) {
    int64_t v = 0;
    if (!OdxComparamInteger(AText, v)) return false;
    AField = static_cast<int32_t>(v);
    return true;
  };
  // A format given by reference: the communication parameter's default in
  // the comparam spec the reference names.
  auto format = [&](const TCOMParamRef& ARef, std::string& AField) {
    if (!FOdxPdxObject) return;
    for (const TComparamSpec& spec : FOdxPdxObject->FComparamSpecs) {
      // The first spec whose ID or short name matches decides, even when it lacks the parameter or
      // the value does not convert.
      if (spec.FID != ARef.FDocRef && spec.FShortName != ARef.FDocRef) continue;
      const TComParam* cp = spec.FindComParam(ARef.FIDRef);
      if (cp == nullptr || cp->FRealDopRef == nullptr) return;
      double value = 0;
      // The physical default is converted through the parameter's data object and truncated to an
      // integer.
      if (!cp->FRealDopRef->GetDataDoubleValue(cp->FPhysicalDefaultValue, value)) return;
      AField = OdxAddressingFormatIdType(static_cast<int64_t>(value));
      return;
    }
  };
  // One value by the communication parameter's name; AFormatRef gives a
  // format by reference, else the format is the value itself.
  auto apply = [&](std::string_view AName, const std::string& AValue,
                   const TCOMParamRef* AFormatRef) {
    // Without a reference the value is parsed as the format number itself; on failure the field
    // keeps its value.
    auto formatField = [&](std::string& AField) {
      int64_t v = 0;
      if (AFormatRef != nullptr) {
        format(*AFormatRef, AField);
      } else if (OdxComparamInteger(AValue, v)) {
        AField = OdxAddressingFormatIdType(v);
      }
    };
    if (AName == "CP_CanFuncReqId") {
      // The parse comes before the || so it always runs; an ID given by an earlier reference keeps
      // the flag set.
      FVariantCanIds.FFunctional = integer(AValue, ATp.FFunctionID) || FVariantCanIds.FFunctional;
    } else if (AName == "CP_CanFuncReqFormat") {
      formatField(ATp.FFunctionIDType);
    } else if (AName == "CP_CanPhysReqId") {
      FVariantCanIds.FRequest = integer(AValue, ATp.FRequestID) || FVariantCanIds.FRequest;
    } else if (AName == "CP_CanPhysReqFormat") {
      formatField(ATp.FRequestIDType);
    } else if (AName == "CP_CanRespUSDTId") {
      FVariantCanIds.FResponse = integer(AValue, ATp.FResponseID) || FVariantCanIds.FResponse;
    } else if (AName == "CP_CanRespUSDTFormat") {
      formatField(ATp.FResponseIDType);
    } else if (AName == "CP_CanFillerByte") {
      int64_t v = 0;
      // Negative values are skipped; only the low byte is kept, so 0x1CC gives 0xCC.
      if (OdxComparamInteger(AValue, v) && v >= 0) ATp.FFilledByte = static_cast<uint8_t>(v & 0xFF);
    } else if (AName == "CP_BlockSize") {
      // Block size and STmin are set only when they parse and raise no flag.
      integer(AValue, ATp.FBlockSize);
    } else if (AName == "CP_StMin") {
      integer(AValue, ATp.FSTMin);
    }
  };
  // The table of unique response identifiers may come as one reference with
  // several rows or as several references (the protocol's, overridden by the
  // variant's). The row taken is the last one that names this variant,
  // else the first row of all.
  const TCOMParamRef* tableRef = nullptr;
  const std::vector<TComplexComParamValue>* row = nullptr;
  // The first row seen of any table reference is the default; a row whose CP_ECULayerShortName
  // cell equals this variant's name replaces it, and the last such row wins.
  for (const TCOMParamRef* ref : AVariant.FRealComParamRefs) {
    if (ref == nullptr || ComparamName(*ref) != "CP_UniqueRespIdTable") continue;
    for (const auto& r : ref->FComplexValues) {
      if (row == nullptr) {
        tableRef = ref;
        row = &r;
      }
      for (const TComplexComParamValue& v : r)
        if (v.FShortName == "CP_ECULayerShortName" && v.FValue == AVariant.FShortName) {
          tableRef = ref;
          row = &r;
        }
    }
  }
  // In the order of the references: a later one overrides an earlier one.
  for (const TCOMParamRef* ref : AVariant.FRealComParamRefs) {
    if (ref == nullptr) continue;
    if (ref == tableRef) {
      // The chosen row's cells are applied where the table reference stands, by their short names
      // and with no format reference, so format cells are parsed as integers.
      for (const TComplexComParamValue& v : *row) apply(v.FShortName, v.FValue, nullptr);
    } else {
      // Other table references reach apply under the name CP_UniqueRespIdTable, which sets
      // nothing.
      apply(ComparamName(*ref), ref->FValue, ref);
    }
  }
}

bool TOdxImpl::LoadPdxPackageToLocalDB(
    int32_t AVariantIndex, const std::vector<std::unique_ptr<T_UDS_Basic_Class>>& ABasicClasses,
    T_TP_Para& ATpPara, T_Service_Para& ASrvPara) {
  (void)ASrvPara;  // the service record is not changed by a variant
  // Every class is emptied before the index is checked, so an unknown variant still leaves the
  // classes empty.
  for (const auto& c : ABasicClasses)
    if (c) c->FreeDBServiceDatas();
  TDiagServicePackage* variant = GetDiagVariant(AVariantIndex);
  if (variant == nullptr) return false;
  // A pointer to the caller's vector, used by RemoveDatabase; the vector must stay alive until
  // then or until the next variant is applied.
  FAppliedClasses = &ABasicClasses;
  UpdateTpAndSrvParameter(*variant, ATpPara);
  // Only the physical request and response identifiers are required; a missing functional one is
  // not reported.
  if (!FVariantCanIds.FRequest || !FVariantCanIds.FResponse)
    vLog(vLang.GetLang("Variant gives no CAN identifiers (CP_CanPhysReqId, CP_CanRespUSDTId), "
                       "the transport keeps its own: ") +
             variant->FShortName,
         LVL_WARNING);
  for (TDiagServiceRef& ref : variant->FRealDiagComms) {
    TDiagService* s = ref.FDiagService;
    if (s == nullptr) continue;
    T_UDS_Basic_Class* target = nullptr;
    // The first class whose service code equals the service's ID receives it.
    for (const auto& c : ABasicClasses)
      if (c && static_cast<int64_t>(c->ReadServiceCode()) == s->FServiceID) {
        target = c.get();
        break;
      }
    if (target == nullptr) {
      char code[8];
      // The low byte as two hex digits: 0x22 gives "22".
      std::snprintf(code, sizeof code, "%.2x", static_cast<unsigned>(s->FServiceID) & 0xFFu);
      vLog(vLang.GetLang("Service with code:") + code + vLang.GetLang(" can not find service list"),
           LVL_WARNING);
      continue;
    }
    // One new service object per service reference, filled from the database record and appended
    // to the class's sub-service list.
    auto service = std::make_unique<TServiceCom>();
    service->IniDBServiceData(FDiagID, target, target->FUDSTypeIndex);
    SyncDiagDBData(*service, *s);
    target->GetSubServiceList().push_back(std::move(service));
  }
  // Listeners run only after a variant was applied.
  DispatchDBChangedEvent();
  return true;
}

// ---------------------------------------------------------------------------
// Listeners

void TOdxImpl::RegisterDBChangedEvent(const TDBChangedEvent& AHandler) {
  std::lock_guard<std::mutex> g(FEventLock);
  // A handler without code is ignored, and an equal handler is kept only once.
  if (AHandler.FCode == nullptr) return;
  if (std::find(FOnDBChangedEvents.begin(), FOnDBChangedEvents.end(), AHandler) ==
      FOnDBChangedEvents.end())
    FOnDBChangedEvents.push_back(AHandler);
}

void TOdxImpl::UnRegisterDBChangedEvent(const TDBChangedEvent& AHandler) {
  std::lock_guard<std::mutex> g(FEventLock);
  // A handler without code removes every listener.
  if (AHandler.FCode == nullptr) {
    FOnDBChangedEvents.clear();
    return;
  }
  FOnDBChangedEvents.erase(
      std::remove(FOnDBChangedEvents.begin(), FOnDBChangedEvents.end(), AHandler),
      FOnDBChangedEvents.end());
}

void TOdxImpl::DispatchDBChangedEvent() {
  std::lock_guard<std::mutex> g(FEventLock);
  // Handlers run in registration order with their data and this, while FEventLock is held.
  for (const TDBChangedEvent& e : FOnDBChangedEvents) e.FCode(e.FData, this);
}

// ---------------------------------------------------------------------------
// Data object to configured parameter

bool TOdxImpl::ParserDOP(TParameters& APara, const TDataObjectProp& ADop) {
  const TDiagCodedType& ct = ADop.FDiagCodedType;
  // An unknown base type is logged and leaves FDataType as it was.
  switch (ct.FBaseDataType) {
    case A_INT32:
      APara.FDataType = "Int";
      break;
    case A_UINT32:
      APara.FDataType = "UInt";
      break;
    case A_FLOAT32:
      APara.FDataType = "Single";
      break;
    case A_FLOAT64:
      APara.FDataType = "Double";
      break;
    case A_ASCIISTRING:
    case A_UTF8STRING:
    case A_UNICODE2STRING:
      APara.FDataType = "Ascii";
      break;
    case A_BYTEFILED:
      APara.FDataType = "Hex Array";
      break;
    default:
      DBLog("Unknown data type:", ADop.FShortName, LVL_INFO);
      break;
  }
  APara.FByteOrder = ct.FIsMotorola ? T_Motorola : T_Intel;
  switch (ct.FXSIType) {
    case 0: {
      APara.FBitLength = static_cast<int32_t>(ct.FBitLength);
      // Hex text: "0F" gives 15; text that does not parse gives 0, and the mask is truncated to 32
      // bits.
      const unsigned long long mask = std::strtoull(ct.FBitMask.c_str(), nullptr, 16);
      APara.FBitMask = static_cast<uint32_t>(mask);
      break;
    }
    case 1:
      APara.FMinLength = static_cast<int32_t>(ct.FMinLength);
      APara.FMaxLength = static_cast<int32_t>(ct.FMaxLength);
      break;
    case 2:
      // Overrides the type chosen above and stores the length key reference's ID as the default
      // value.
      APara.FDataType = "SystemVar";
      APara.FDefaultValue = ct.FLengthKeyRef.FIdRef;
      break;
    case 3:
      APara.FBitLength = static_cast<int32_t>(ct.FBitLength);
      break;
    default:
      DBLog("Unknown diag coded type:", ADop.FLongName, LVL_INFO);
      break;
  }
  // Scaling is reset to factor 1, offset 0, denominator 1 and the value table freed, so nothing
  // from a previously mapped DOP remains.
  APara.FFactor = 1;
  APara.FOffSet = 0;
  APara.FDenominator = 1;
  APara.FreeValueTable();
  const TCompuMethod& cm = ADop.FCompMethod;
  switch (cm.FCategory) {
    case IDENTICAL:
      APara.FConversionID = Lom_VALUE;
      break;
    case LINEAR:
      if (cm.FCompuInternlToPhys.empty()) {
        DBLog("Number of FCompuInternlToPhys is 0: ", ADop.FLongName, LVL_INFO);
        break;
      }
      // Only the first scale is used.
      APara.FFactor = cm.FCompuInternlToPhys[0].FFactor;
      APara.FOffSet = cm.FCompuInternlToPhys[0].FOffset;
      APara.FDenominator = cm.FCompuInternlToPhys[0].FDenominator;
      APara.FConversionID = Lom_FORMULA;
      break;
    case TEXT_TABLE:
      APara.FValueTable = std::make_unique<TValueTable>();
      // One table row per scale: its constant with its lower and upper limit.
      for (const TCompuScale& s : cm.FCompuInternlToPhys)
        APara.FValueTable->push_back({s.FCompuConst, s.FLowerLimit, s.FUpperLimit});
      APara.FConversionID = Lom_VALUE_TABLE;
      break;
    case SCALE_LINEAR:
    case COMPU_CODE:
    case TAB_INTP:
    case RAT_FUNC:
    case SCALE_RAT_FUNC:
      // These categories are only logged; the conversion ID keeps its value, and the function
      // still returns true.
      DBLog("no sample ", std::string(TCompTypeString[cm.FCategory]) + ADop.FLongName, LVL_INFO);
      break;
    default:
      DBLog("Unknown computer method of ", ADop.FLongName, LVL_INFO);
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Registration with the service model

TOdxImpl* OdxOf(const TUDSDataManage& AModule) {
  // Every database of a module comes from this floor's factory.
  return static_cast<TOdxImpl*>(AModule.FPdxOdxDB.get());
}

namespace {
// Factories handed to the service model: one for database services, one for a module database
// given its index.
std::unique_ptr<TDBServiceBody> NewDBServiceBody() {
  return std::make_unique<TDBDiagService>();
}
std::unique_ptr<TDiagDatabaseBody> NewDiagDatabase(int32_t AModuleIndex) {
  return std::make_unique<TOdxImpl>(AModuleIndex);
}
}  // namespace

// The service model makes database services and module databases through these
// hooks. The build names this symbol as undefined for every program that links
// this floor, so that the unit and its registration are always linked with it.
extern "C" {
// The initializer runs during static initialization, so the hooks are registered before main;
// extern "C" keeps the symbol name unmangled so the linker can be given it.
bool fennick_database_hooks = RegisterDiagDatabaseHooks({&NewDBServiceBody, &NewDiagDatabase});
}
