// Hostile input to the converter program: documents with a DTD, zip entries
// that unpack far beyond their package (or lie about their size), values of
// hundreds of megabytes, links. Each is refused with a clear message, leaves
// nothing in the output directory, and costs memory bounded by the caps. The
// fixtures are made here at run time; the program runs as a child process
// whose peak memory is read with wait4.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "odx/OdxTestSupport.h"
#include "tools/pdbparser/OdxConverter.h"

namespace fs = std::filesystem;

namespace {

// Peak memory is checked in plain builds only: a sanitizer's shadow memory and
// quarantine add to the converter's own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif
bool RssBelow(long AKiB, long ALimitKiB) { return !kCheckRss || AKiB < ALimitKiB; }

struct ChildRun {
  int exitCode = -1;
  long maxRssKiB = 0;
  std::string output;
};

// Runs the converter with AArgs; its output goes to AOutputFile.
ChildRun RunParser(const std::vector<std::string>& AArgs, const std::string& AOutputFile) {
  std::vector<std::string> args{FENNICK_PDBPARSER};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(AOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.maxRssKiB = usage.ru_maxrss;
  }
  run.output = testsupport::ReadText(AOutputFile);
  return run;
}

std::vector<std::string> Listing(const fs::path& ADir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(ADir, ec))
    names.push_back(e.path().lexically_relative(ADir).string());
  return names;
}

// A zip of one ODX entry of AMiB mebibytes of blanks (deflated to about a
// thousandth of that).
bool WriteBlankZip(const std::string& APath, const std::string& AName, size_t AMiB) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression-level=1");
  if (archive_write_open_filename(a, APath.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, AName.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(AMiB) << 20);
  archive_write_header(a, e);
  const std::string chunk(size_t{1} << 20, ' ');
  bool ok = true;
  for (size_t i = 0; i < AMiB && ok; ++i)
    ok = archive_write_data(a, chunk.data(), chunk.size()) == static_cast<la_ssize_t>(chunk.size());
  archive_entry_free(e);
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// The same package with its central directory cut off and its local header
// claiming 1 MiB: the reader can only count what the entry really holds.
std::string LyingCopy(const std::string& AZip) {
  std::string d = AZip;
  const size_t central = d.rfind(std::string("PK\x01\x02", 4));
  if (central == std::string::npos) return "";
  d.resize(central);
  const uint32_t claim = 1u << 20;
  for (int i = 0; i < 4; ++i) d[22 + i] = static_cast<char>((claim >> (8 * i)) & 0xFF);
  return d;
}

// A small valid document with a DTD whose entities expand by ten per level.
std::string LaughsOdx() {
  std::string dtd = "<!DOCTYPE ODX [\n  <!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    dtd += "  <!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&lol" + std::to_string(i - 1) + ";";
    dtd += "\">\n";
  }
  dtd += "]>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + dtd +
         "<ODX MODEL-VERSION=\"2.2.0\"><DIAG-LAYER-CONTAINER ID=\"DLC\"><SHORT-NAME>&lol9;"
         "</SHORT-NAME></DIAG-LAYER-CONTAINER></ODX>\n";
}

class HostilePackage : public ::testing::Test {
 protected:
  // Runs the converter on AInput into a fresh output directory, expecting a
  // refusal (exit code 2) whose output holds ACause, and an output directory
  // left without any file.
  ChildRun Refused(const std::string& AInput, const std::string& ACause,
                   std::vector<std::string> AOptions = {}) {
    const fs::path out = FDir.Path() / ("out" + std::to_string(FRuns++));
    std::vector<std::string> args{"pdx", AInput, out.string()};
    args.insert(args.end(), AOptions.begin(), AOptions.end());
    ChildRun run = RunParser(args, FDir / "output.txt");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(ACause), std::string::npos) << run.output;
    EXPECT_EQ(Listing(out), std::vector<std::string>{}) << AInput;
    return run;
  }
  testsupport::TempDir FDir{"hostile"};
  int FRuns = 0;
};

TEST_F(HostilePackage, DocumentWithADtdIsRefusedWithFileAndLine) {
  testsupport::WriteText(FDir / "laughs.odx-d", LaughsOdx());
  Refused(FDir / "laughs.odx-d", "laughs.odx-d:2: document type declaration (<!DOCTYPE>) refused");

  // Inside a package the entry is named; the converter itself refuses it too.
  ASSERT_TRUE(odxtest::WriteZip(FDir / "laughs.pdx", {{"odx/laughs.odx-d", LaughsOdx()}}));
  Refused(FDir / "laughs.pdx", "odx/laughs.odx-d:2: document type declaration");
  pdb::OdxConverter conv;
  const std::string text = LaughsOdx();
  EXPECT_FALSE(conv.AddDocument("l.odx", text.data(), text.size()));
}

TEST_F(HostilePackage, EntriesOverTheCapsAreRefusedWithoutHoldingThem) {
  // 64 MiB of blanks in about 300 KiB; the cap of one entry is 8 MiB.
  const std::string zip = FDir / "bomb.pdx";
  ASSERT_TRUE(WriteBlankZip(zip, "bomb.odx-d", 64));
  ChildRun claimed =
      Refused(zip,
              "bomb.pdx: entry 'bomb.odx-d' claims 67108864 bytes (64 MiB), over the cap of "
              "8388608 bytes (8 MiB) per entry",
              {"--max-entry-mib=8"});

  // An entry that claims less than it holds is stopped at the cap as it is
  // unpacked, and the part written is removed.
  testsupport::WriteText(FDir / "lying.pdx", LyingCopy(testsupport::ReadText(zip)));
  ChildRun lying =
      Refused(FDir / "lying.pdx",
              "entry 'bomb.odx-d' unpacks to more than the cap of 8388608 bytes (8 MiB) per "
              "entry (it claims 1048576 bytes (1 MiB))",
              {"--max-entry-mib=8"});
  // Memory follows the cap, not the 64 MiB the entries unpack to.
  EXPECT_TRUE(RssBelow(claimed.maxRssKiB, 48 * 1024)) << claimed.maxRssKiB;
  EXPECT_TRUE(RssBelow(lying.maxRssKiB, 48 * 1024)) << lying.maxRssKiB;

  // Entries within the cap of one entry, but over the cap of all of them:
  // the third is refused and the two unpacked before it are removed.
  const std::string odx = odxtest::SampleOdx();
  const std::string pad = "<!--" + std::string(size_t{3} << 20, ' ') + "-->";
  ASSERT_TRUE(odxtest::WriteZip(
      FDir / "many.pdx", {{"a.odx-d", odx + pad}, {"b.odx-d", odx + pad}, {"c.odx-d", odx + pad}}));
  const ChildRun many =
      Refused(FDir / "many.pdx",
              "which takes the package over the cap of 7340032 bytes (7 MiB) for all ODX entries",
              {"--max-entry-mib=4", "--max-total-mib=7"});
  EXPECT_NE(many.output.find("entry 'c.odx-d' claims 3"), std::string::npos) << many.output;
}

TEST_F(HostilePackage, HugeValueIsRefusedAsSoonAsItPassesTheCap) {
  // A 128 MiB text in a valid document; the cap of one value is 16 MiB.
  const std::string odx = odxtest::SampleOdx();
  const size_t at = odx.find("<SHORT-NAME>") + std::strlen("<SHORT-NAME>");
  const int line = 1 + static_cast<int>(std::count(odx.begin(), odx.begin() + at, '\n'));
  {
    std::ofstream f(FDir / "huge.odx-d", std::ios::binary);
    f.write(odx.data(), static_cast<std::streamsize>(at));
    const std::string piece(size_t{1} << 20, 'A');
    for (int i = 0; i < 128; ++i) f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    f.write(odx.data() + at, static_cast<std::streamsize>(odx.size() - at));
  }
  ChildRun run = Refused(FDir / "huge.odx-d", "huge.odx-d:" + std::to_string(line) +
                                                  ": text or attribute value longer than 16 MiB");
  EXPECT_TRUE(RssBelow(run.maxRssKiB, 80 * 1024)) << run.maxRssKiB;

  // The converter checks every stretch itself, also CDATA sections that hold
  // markup characters.
  const std::string cdata = "<ODX MODEL-VERSION=\"2.2.0\">\n<X><![CDATA[" +
                            std::string(size_t{2} << 20, '<') + "]]></X></ODX>";
  pdb::Limits small;
  small.maxValueBytes = size_t{1} << 20;
  pdb::OdxConverter conv(small);
  EXPECT_FALSE(conv.AddDocument("c.odx", cdata.data(), cdata.size()));
  ASSERT_FALSE(conv.errors().empty());
  EXPECT_NE(conv.errors()[0].find("c.odx:2: text or attribute value longer than 1 MiB"),
            std::string::npos)
      << conv.errors()[0];
  const struct {
    std::string text;
    size_t at;
  } stretches[] = {
      {"<a b=\"" + std::string(6, 'x') + "\"/>", SIZE_MAX},  // a tag of 14 characters
      {"<a>" + std::string(16, 'x') + "</a>", 1},
      {std::string(16, 'x') + "<a/>", 0},
      {"<![CDATA[" + std::string(10, '<') + "]]><a/>", SIZE_MAX},
      {"<a/><![CDATA[" + std::string(16, '<'), 4},
  };
  for (const auto& s : stretches)
    EXPECT_EQ(pdb::LongValueAt(s.text.data(), s.text.size(), 15), s.at) << s.text;
}

TEST_F(HostilePackage, LinksAndEscapingEntriesAreRefused) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, (FDir / "link.pdx").c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "x.odx-d");
  archive_entry_set_filetype(e, AE_IFLNK);
  archive_entry_set_symlink(e, "/etc/passwd");
  archive_entry_set_perm(e, 0777);
  archive_write_header(a, e);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  Refused(FDir / "link.pdx", "entry 'x.odx-d' is a link or special file; package refused");

  ASSERT_TRUE(odxtest::WriteZip(FDir / "escape.pdx",
                                {{"ok.odx-d", odxtest::SampleOdx()}, {"/tmp/x.odx-d", "x"}}));
  Refused(FDir / "escape.pdx", "entry '/tmp/x.odx-d' would leave the output directory");
}

TEST_F(HostilePackage, ValidPackageStillConvertsAndLeavesOnlyItsResult) {
  const fs::path out = FDir.Path() / "good";
  ChildRun run = RunParser({"pdx", odxtest::SamplePdx(), out.string()}, FDir / "output.txt");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> files = Listing(out);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"PdxOdx0.json", "PdxOdxParser.ini"}));
  run = RunParser({"pdx", odxtest::SamplePdx(), out.string(), "--max-entry-mib=x"},
                  FDir / "output.txt");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("--max-entry-mib=x: expected a number of MiB"), std::string::npos)
      << run.output;
}

}  // namespace
