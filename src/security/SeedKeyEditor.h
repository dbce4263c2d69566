// The seed-key source editor without its window: the user writes the body of one
// of five generator functions; the editor wraps it into a complete C source,
// has the host's C build service build the module's user library from it, and
// stores type, body and library name in the caller's settings only when the
// build succeeded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// File name of the library built from user source, in the module directory
// (a dynamic library despite its extension).
extern const char* const SEED_KEY_USER_DLL_NAME;  // "SeedKey_UserDef.mp"
// The line below the code editor that closes the function.
extern const char* const SEED_KEY_BLOCK_END;  // "} // block end"
// Lines of the generated source before the body: the body's first line is this + 1.
constexpr int32_t SEED_KEY_SOURCE_HEADER_LINES = 22;

// Header text of a generator signature (ends with the opening brace); null for
// a type outside 0..4.
const char* SeedKeyFunctionHeader(int32_t AType);
// The complete source for a function type and body, each line ended by CR LF.
std::string GenerateSeedKeySourceCodes(int32_t AType, const std::string& ABody);

// One entry of the editor's results list.
struct TSeedKeyResultLine {
  std::string Text;
  int32_t Level;  // 1 error, 3 success
};

class TSeedKeyEditor {
 public:
  // AFunctionType, ABody and ADllName are the caller's settings, written only by
  // a successful OK. The library is built in the module's configuration directory.
  TSeedKeyEditor(int32_t AModuleIndex, int32_t& AFunctionType, std::string& ABody,
                 std::string& ADllName);
  // The same on a directory of the caller's choice (the command line's --module).
  TSeedKeyEditor(int32_t AModuleIndex, const std::string& AModuleDirectory, int32_t& AFunctionType,
                 std::string& ABody, std::string& ADllName);

  // The type list: "s32 " + header text, one per function type.
  static std::vector<std::string> FunctionTypeItems();
  // Selected function type, -1 when none is selected.
  int32_t ItemIndex() const { return FItemIndex; }
  void SetItemIndex(int32_t AIndex) { FItemIndex = AIndex; }
  // The code editor's text (the body).
  const std::string& Code() const { return FCode; }
  void SetCode(const std::string& ACode) { FCode = ACode; }

  std::string GenerateSeedKeySourceCodes() const;
  // Deletes ADirectory if it exists, creates it and writes the generated source
  // into it as "SeedKey_UserDef.c" ("SeedKey_UserDef.cpp" with AFlag).
  bool GenerateMPSourceCodeToDirectory(const std::string& ADirectory, bool AFlag) const;
  // Builds the module's user library from the current type and body.
  // ADllPath: the library's full path; AErrorLine: the body line of the first
  // error (1 = first line of the body), -1 when there is none.
  bool BuildDll(std::string& ADllPath, int32_t& AErrorLine, bool AFlag);

  // OK button: true when the window closes with the settings written.
  bool OK();

  // After a failed OK: the body line the caret is on, and whether it is marked red.
  int32_t CaretLine() const { return FCaretLine; }
  bool ActiveLineIsError() const { return FActiveLineIsError; }
  // The results list (at most 1001 entries: the oldest go first).
  std::vector<TSeedKeyResultLine> Results() const;
  // Called for every results line as well (the window raises it as a toast).
  std::function<void(const std::string& AText, int32_t ALevel)> OnResultLine;

 private:
  void AddResult(const std::string& AText, int32_t ALevel);
  std::string ModuleDirectory() const;

  int32_t FModuleIndex;
  std::string FModuleDirectory;
  int32_t& FFunctionType;
  std::string& FBody;
  std::string& FDllName;
  int32_t FItemIndex;
  std::string FCode;
  int32_t FCaretLine = -1;
  bool FActiveLineIsError = false;
  mutable std::mutex FResultsLock;
  std::deque<TSeedKeyResultLine> FResults;
};
