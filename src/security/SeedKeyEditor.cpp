/*
 * Turns a user-written function body into a complete C source, builds the module's user library
 * from it, and commits to the caller's settings on success. BuildDll writes the source into a
 * scratch project under Build/ and hands it to BuildCBuilderDLL. It then maps the compiler's line
 * back to a body line and removes the project. OK runs that build and writes type, body and
 * library name only when it succeeds. Result lines go to a bounded, locked list and to
 * OnResultLine.
 */
#include "security/SeedKeyEditor.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "host/CBuildService.h"
#include "host/DiagnosticUtils.h"
#include "host/HostServices.h"
#include "security/SeedKeyLibrary.h"

namespace fs = std::filesystem;

const char* const SEED_KEY_USER_DLL_NAME = "SeedKey_UserDef.mp";
const char* const SEED_KEY_BLOCK_END = "} // block end";

namespace {

const char* const kProjectName = "SeedKey_UserDef";
constexpr size_t kMaxResults = 1000;

// Indexed by function type: FItemIndex picks the header for the source, and FunctionTypeItems
// lists the headers in this same order, so the order must stay fixed.
const char* const kHeaders[SEED_KEY_FUNCTION_TYPE_COUNT] = {
    "GenerateKeyEx(u8* ipSeedArray, u32 iSeedArraySize, u32 iSecurityLevel,u8* ipVariant, u8* "
    "iopKeyArray, u32 iMaxKeyArraySize, u32* oActualKeyArraySize){",
    "SeedAndKey_Type2(u32 ASeed, u32* AKey) { ",
    "SeedAndKey_Type3(void* ASeed, void* AKey) {",
    "ASAP1A_CCP_ComputeKeyFromSeed(u8* ipSeed, u16 sizeSeed, u8* opKey, u16 maxSizeKey, u16* "
    "opSizeKey){",
    "SeedAndKey_CATL(void* ASeed, void* AKey, u32 ALevel, u32* AKeyArraySize){",
};

const char* const kTypeDefinitions[] = {
    "typedef unsigned __int8 u8;",     "typedef signed __int8 s8;",
    "typedef unsigned __int16 u16;",   "typedef signed __int16 s16;",
    "typedef unsigned __int32 u32;",   "typedef signed __int32 s32;",
    "typedef unsigned __int64 u64;",   "typedef signed __int64 s64;",
    "typedef unsigned __int8* pu8;",   "typedef signed __int8* ps8;",
    "typedef unsigned __int16* pu16;", "typedef signed __int16* ps16;",
    "typedef unsigned __int32* pu32;", "typedef signed __int32* ps32;",
    "typedef signed __int32** pps32;", "typedef unsigned __int64* pu64;",
    "typedef signed __int64* ps64;",   "typedef float* pfloat;",
    "typedef double* pdouble;",        "typedef char* pchar;",
};
static_assert(2 + std::size(kTypeDefinitions) == SEED_KEY_SOURCE_HEADER_LINES);

std::string Trim(const std::string& AText) {
  const char* blanks = " \t\r\n";
  const size_t a = AText.find_first_not_of(blanks);
  if (a == std::string::npos) return {};
  return AText.substr(a, AText.find_last_not_of(blanks) - a + 1);
}

// Counts lines as an editor shows them: "a\nb" and "a\nb\n" both give 2, and an empty body gives
// 0.
int32_t BodyLineCount(const std::string& ABody) {
  if (ABody.empty()) return 0;
  int32_t n = 1;
  for (char c : ABody) n += c == '\n';
  if (ABody.back() == '\n') --n;
  return n;
}

}  // namespace

const char* SeedKeyFunctionHeader(int32_t AType) {
  if (AType < 0 || AType >= SEED_KEY_FUNCTION_TYPE_COUNT) return nullptr;
  return kHeaders[AType];
}

std::string GenerateSeedKeySourceCodes(int32_t AType, const std::string& ABody) {
  const char* header = SeedKeyFunctionHeader(AType);
  // An unknown type yields the empty source, which GenerateMPSourceCodeToDirectory treats as
  // failure.
  if (header == nullptr) return {};
  const char* eol = "\r\n";
  std::string s = "#define DLLEXPORT extern \"C\" _declspec(dllexport)";
  s += eol;
  for (const char* line : kTypeDefinitions) (s += line) += eol;
  ((s += "DLLEXPORT  s32 __cdecl ") += header) += eol;
  (s += ABody) += eol;
  (s += SEED_KEY_BLOCK_END) += eol;
  return s;
}

// The three references are kept, not copied, so the caller's settings must outlive the editor; an
// out-of-range type starts the selection at 0, and the editor works on a copy of the body until
// OK.
TSeedKeyEditor::TSeedKeyEditor(int32_t AModuleIndex, const std::string& AModuleDirectory,
                               int32_t& AFunctionType, std::string& ABody, std::string& ADllName)
    : FModuleIndex(AModuleIndex),
      FModuleDirectory(AModuleDirectory),
      FFunctionType(AFunctionType),
      FBody(ABody),
      FDllName(ADllName),
      FItemIndex(AFunctionType >= 0 && AFunctionType < SEED_KEY_FUNCTION_TYPE_COUNT ? AFunctionType
                                                                                    : 0),
      FCode(ABody) {}

TSeedKeyEditor::TSeedKeyEditor(int32_t AModuleIndex, int32_t& AFunctionType, std::string& ABody,
                               std::string& ADllName)
    : TSeedKeyEditor(AModuleIndex, GetDiagnosticConfigurationDirectory(AModuleIndex), AFunctionType,
                     ABody, ADllName) {}

std::vector<std::string> TSeedKeyEditor::FunctionTypeItems() {
  std::vector<std::string> items;
  for (const char* h : kHeaders) items.push_back(std::string("s32 ") + h);
  return items;
}

std::string TSeedKeyEditor::ModuleDirectory() const {
  std::string dir = FModuleDirectory;
  // An empty directory stays empty, so the build paths become relative to the working directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string TSeedKeyEditor::GenerateSeedKeySourceCodes() const {
  return ::GenerateSeedKeySourceCodes(FItemIndex, FCode);
}

bool TSeedKeyEditor::GenerateMPSourceCodeToDirectory(const std::string& ADirectory,
                                                     bool AFlag) const {
  const std::string source = GenerateSeedKeySourceCodes();
  if (source.empty()) return false;
  std::error_code ec;
  fs::remove_all(ADirectory, ec);
  if (ec) return false;
  fs::create_directories(ADirectory, ec);
  if (ec) return false;
  const fs::path file =
      fs::path(ADirectory) / (std::string(kProjectName) + (AFlag ? ".cpp" : ".c"));
  // Binary mode keeps the CR LF line ends exactly as generated.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  return static_cast<bool>(out);
}

bool TSeedKeyEditor::BuildDll(std::string& ADllPath, int32_t& AErrorLine, bool AFlag) {
  const std::string moduleDir = ModuleDirectory();
  // The path is set before any step, so the caller gets it even after a failure.
  ADllPath = moduleDir + SEED_KEY_USER_DLL_NAME;
  AErrorLine = -1;
  const std::string buildDir = moduleDir + "Build/";
  const std::string projectDir = buildDir + kProjectName + "/";
  if (!GenerateMPSourceCodeToDirectory(projectDir, false)) {
    AddResult(vLang.GetLang("Cannot write the source into") + ": " + projectDir, LVL_ERROR);
    return false;
  }
  std::string messages;
  int32_t fileLine = -1;
  bool ok = false;
  std::error_code ec;
  fs::create_directories(moduleDir, ec);
  if (!fs::is_directory(moduleDir, ec)) {
    messages = vLang.GetLang("Output directory not exists") + ": " + moduleDir;
  } else {
    ok =
        BuildCBuilderDLL(projectDir, projectDir, ADllPath, {projectDir}, messages, fileLine, AFlag);
  }
  // The compiler counts lines of the whole source; the user sees the body.
  if (!ok && fileLine > 0) {
    const int32_t lines = BodyLineCount(FCode);
    AErrorLine = fileLine - SEED_KEY_SOURCE_HEADER_LINES;
    if (AErrorLine > lines) AErrorLine = lines;  // the closing line: the end of the body
    if (AErrorLine < 1) AErrorLine = 1;
  }
  std::istringstream in(messages);
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (!line.empty()) AddResult(line, ok ? LVL_OK : LVL_ERROR);
  }
  // The scratch project is removed whatever the outcome; a failure to remove it is ignored.
  fs::remove_all(projectDir, ec);
  return ok;
}

bool TSeedKeyEditor::OK() {
  // Reachable only after SetItemIndex set an out-of-range value, since the constructor clamps the
  // type.
  if (FItemIndex < 0 || FItemIndex >= SEED_KEY_FUNCTION_TYPE_COUNT) {
    vLogLang("Select seed and key function type first!", LVL_ERROR);
    return false;
  }
  std::string path;
  int32_t line = -1;
  if (!BuildDll(path, line, false)) {
    // The caret goes to the mapped error line, or -1 when the compiler gave none; the settings
    // stay untouched.
    FCaretLine = line;
    FActiveLineIsError = true;
    return false;
  }
  FDllName = SEED_KEY_USER_DLL_NAME;
  FFunctionType = FItemIndex;
  FBody = FCode;
  FActiveLineIsError = false;
  return true;
}

void TSeedKeyEditor::AddResult(const std::string& AText, int32_t ALevel) {
  {
    std::lock_guard<std::mutex> lock(FResultsLock);
    while (FResults.size() > kMaxResults) FResults.pop_front();
    FResults.push_back({AText, ALevel});
  }
  // The callback runs outside the lock, so a handler that calls Results does not deadlock on the
  // non-recursive mutex.
  if (OnResultLine) OnResultLine(AText, ALevel);
}

std::vector<TSeedKeyResultLine> TSeedKeyEditor::Results() const {
  std::lock_guard<std::mutex> lock(FResultsLock);
  return {FResults.begin(), FResults.end()};
}
