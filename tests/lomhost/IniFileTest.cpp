// Ini files through DoIni: typed keys, unknown content survives, cut-off
// files, and saving that never leaves a half-written file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lomhost/services/IniFile.h"
#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"

namespace lomhost {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

TEST(IniFile, TypedKeysRoundTripThroughDoIni) {
  HostServices host;
  SetLomHost(&host);
  TempDir dir("ini");
  const std::string file = dir / "Diagnostic.LOMC";
  // DoIni creates the file when it does not exist yet, runs the callback on its content and saves
  // it. The second call below reads back what this one saved.
  ASSERT_TRUE(DoIni(file, [](TCustomIniFile& ini) {
    ini.WriteString("Service", "FName", "Lesen Fahrzeug-Ident \xE2\x82\xAC");
    ini.WriteInteger("Service", "FP2Timeout", -300);
    ini.WriteBool("Service", "FEnable", true);
    ini.WriteFloat("Service", "FFactor", 0.1);
    // A value holding a line break is stored on one line. The read below shows that the break
    // comes back as a single space.
    ini.WriteString("Service", "Multi", "line1\nline2");
    ini.WriteInteger("Other", "X", 1);
  }));
  ASSERT_TRUE(DoIni(file, [](TCustomIniFile& ini) {
    EXPECT_EQ(ini.ReadString("service", "fname", ""), "Lesen Fahrzeug-Ident \xE2\x82\xAC")
        << "names compare without case";
    EXPECT_EQ(ini.ReadInteger("Service", "FP2Timeout", 0), -300);
    EXPECT_TRUE(ini.ReadBool("Service", "FEnable", false));
    // The float is written as text and must read back as exactly the same double.
    EXPECT_EQ(ini.ReadFloat("Service", "FFactor", 0), 0.1);
    EXPECT_EQ(ini.ReadString("Service", "Multi", ""), "line1 line2");
    EXPECT_EQ(ini.ReadInteger("Service", "Missing", 42), 42);
    // Sections are listed in the order they were first written, not sorted.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Service", "Other"}));
  }));
  SetLomHost(nullptr);
}

TEST(IniFile, ValuesThatDoNotParseReadAsTheDefault) {
  IniFile ini;
  // A is C-style hex and B is $-prefixed hex. C has trailing characters, E exceeds the 32-bit
  // range and F has an empty value.
  ini.LoadFromText("[S]\nA=0x10\nB=$FFFFFFFF\nC=12x\nD=true\nE=99999999999\nF=\n");
  EXPECT_EQ(ini.ReadInteger("S", "A", 0), 16);
  EXPECT_EQ(ini.ReadInteger("S", "B", 0), -1) << "a 32-bit pattern in hex";
  EXPECT_EQ(ini.ReadInteger("S", "C", 7), 7);
  EXPECT_TRUE(ini.ReadBool("S", "D", false));
  // 99999999999 does not fit in 32 bits, so ReadInteger falls back to 7, while ReadInt64 below
  // returns the full value.
  EXPECT_EQ(ini.ReadInteger("S", "E", 7), 7);
  EXPECT_EQ(ini.ReadInt64("S", "E", 7), 99999999999);
  EXPECT_TRUE(ini.ValueExists("S", "F"));
  // An empty value still counts as a present key, so the read returns "" rather than the default
  // "d".
  EXPECT_EQ(ini.ReadString("S", "F", "d"), "");
}

TEST(IniFile, UnknownSectionsKeysAndCommentsSurviveAnUpdate) {
  const std::string original =
      "\xEF\xBB\xBF; written by a newer version\n"
      "[Known]\n"
      "A=1\n"
      "FutureKey = kept as is\n"
      "\n"
      "[Future]\n"
      "# comment\n"
      "X=y\n"
      "line without equals sign\n";
  IniFile ini;
  ini.LoadFromText(original);
  ini.WriteInteger("Known", "A", 2);
  ini.WriteInteger("Known", "B", 3);
  // The bytes before the first comment are not written back and the spaces around '=' are dropped.
  // The new key B goes after the last key of [Known], ahead of its trailing blank line. All of
  // [Future] is kept as it was.
  EXPECT_EQ(ini.ToText(),
            "; written by a newer version\n"
            "[Known]\n"
            "A=2\n"
            "FutureKey=kept as is\n"
            "B=3\n"
            "\n"
            "[Future]\n"
            "# comment\n"
            "X=y\n"
            "line without equals sign\n");
  ini.DeleteKey("Known", "FutureKey");
  ini.EraseSection("Future");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Known"}));
  EXPECT_EQ(ini.ReadSection("Known"), (std::vector<std::string>{"A", "B"}));
}

TEST(IniFile, FileCutOffMidLineIsReadAsFarAsItIsWhole) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;  // keys of [S]
    bool warned;
  };
  const Case cases[] = {
      {"[S]\nA=1\nB=2\nLongKe", {"A", "B"}, true},    // key cut before '='
      {"[S]\nA=1\n[Sec", {"A"}, true},                // header cut
      {"[S]\nA=1\nB=2", {"A", "B"}, false},           // no final line end, still whole
      {"[S]\nA=1\r\nB=\xE2\x82", {"A", "B"}, false},  // cut inside a UTF-8 character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IniFile ini("f.ini");
    std::string warning;
    ini.LoadFromText(c.text, &warning);
    EXPECT_EQ(ini.ReadSection("S"), c.keys);
    // A warning is expected only when the last line is an unfinished key or header. A complete
    // last line without a line end, or a value cut mid-character, loads without one.
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
  }
  IniFile ini;
  ini.LoadFromText("[S]\nB=\xE2\x82");
  EXPECT_EQ(ini.ReadString("S", "B", "?"), "") << "the broken character is dropped";
}

TEST(IniFile, SavingReplacesTheFileWholeOrNotAtAll) {
  HostServices host;
  SetLomHost(&host);
  std::vector<std::string> errors;
  // Collects only error-level messages. The sink is removed before the test ends because it
  // captures the local vector by reference.
  const int sink = host.AddLogSink([&](const std::string& t, int32_t l) {
    if (l == LVL_ERROR) errors.push_back(t);
  });
  TempDir dir("ini_atomic");
  const std::string file = dir / "a.ini";
  WriteText(file, "[S]\nA=1\n");
  ::chmod(file.c_str(), 0640);
  // The save goes through a temporary file that replaces a.ini, so the permissions and the
  // directory listing are checked next.
  ASSERT_TRUE(DoIni(file, [](TCustomIniFile& ini) { ini.WriteInteger("S", "A", 2); }));
  EXPECT_EQ(ReadText(file), "[S]\nA=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // A directory that cannot take the temporary file: the old content stays.
  if (::geteuid() != 0) {
    ::chmod(dir.Str().c_str(), 0500);
    // Root ignores permission bits, so this part runs only for other users. With the directory
    // made read-only, the save fails, DoIni returns false and a.ini keeps its previous content.
    EXPECT_FALSE(DoIni(file, [](TCustomIniFile& ini) { ini.WriteInteger("S", "A", 3); }));
    ::chmod(dir.Str().c_str(), 0700);
    // Write permission is restored before reading back, so the temporary directory can also be
    // removed at the end.
    EXPECT_EQ(ReadText(file), "[S]\nA=2\n");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("Write ini file failed: "), std::string::npos);
  }
  // A file that exists but cannot be read is not replaced by an empty one.
  const std::string dirAsFile = dir / "sub";
  std::filesystem::create_directory(dirAsFile);
  bool called = false;
  // A directory at the path makes reading fail, so DoIni returns false without ever calling the
  // callback.
  EXPECT_FALSE(DoIni(dirAsFile, [&](TCustomIniFile&) { called = true; }));
  EXPECT_FALSE(called);
  host.RemoveLogSink(sink);
  SetLomHost(nullptr);
}

}  // namespace
}  // namespace lomhost
