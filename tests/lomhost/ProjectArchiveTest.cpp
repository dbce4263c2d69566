// Project archives: pack/unpack round trip, other 7z tools, hostile and broken archives.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "lomhost/services/ProjectArchive.h"
#include "support/TempDir.h"

namespace lomhost {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// A short fingerprint of a file's content (size and FNV-1a hash), so that a
// failing comparison prints names rather than megabytes.
std::string Fingerprint(const std::string& AData) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : AData) h = (h ^ c) * 1099511628211ull;
  // The size comes first, so files of different length always differ even if their hashes match.
  return std::to_string(AData.size()) + ":" + std::to_string(h);
}

// Every file below a directory (relative name -> fingerprint); directories as "name/".
std::map<std::string, std::string> Tree(const fs::path& ARoot) {
  std::map<std::string, std::string> out;
  // The iterator does not follow directory links, so a linked directory appears once, as a link,
  // without its content.
  for (auto& e : fs::recursive_directory_iterator(ARoot)) {
    const std::string rel = e.path().lexically_relative(ARoot).generic_string();
    // Links are tested first because is_directory and the file read would follow the link. A link
    // is recorded by its target text.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = Fingerprint(ReadText(e.path().string()));
    }
  }
  return out;
}

void MakeModule(const fs::path& ADir) {
  // The module has an empty directory, an empty file, a file name with non-ASCII bytes and a
  // 70,000-byte binary file, so a round trip must keep each of these.
  fs::create_directories(ADir / "Flows" / "empty");
  WriteText((ADir / "Diagnostic.LOMC").string(), "[ServicePara]\nFP2Timeout=300\n");
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xFF));
  WriteText((ADir / "Flash_image.lombinary").string(), binary);
  WriteText((ADir / "Flows" / "Ablauf \xC3\xBC.xml").string(), "<flow/>");
  WriteText((ADir / "empty.txt").string(), "");
}

struct Entry {
  std::string name;
  // A regular file unless set otherwise. For a link, data holds the target.
  mode_t type = AE_IFREG;
  std::string data;  // content, or the target of a link
};

// A hand-made 7z archive with exactly these entries.
void WriteArchive(const std::string& APath, const std::vector<Entry>& AEntries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, APath.c_str()), ARCHIVE_OK);
  for (const Entry& e : AEntries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.data.c_str());
    // Only regular files get a size. Links and directories are written with size 0 and no data.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    // A failed ASSERT here only returns from this helper; the calling test goes on.
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

bool Have(const char* AProgram) {
  // True when the shell finds the program on PATH.
  return std::system((std::string("command -v ") + AProgram + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ProjectArchive, PackUnpackReproducesTheModuleByteForByte) {
  TempDir dir("archive");
  const fs::path module = dir.Path() / "Diagnostic3";
  MakeModule(module);
  ProjectArchive archive;
  std::string error;
  const std::string file = dir / "project.LD7z";
  ASSERT_TRUE(archive.Pack(module.string(), file, &error)) << error;

  const fs::path fresh = dir.Path() / "imported";
  // A target path with a trailing slash is accepted.
  ASSERT_TRUE(archive.Unpack(file, fresh.string() + "/", &error)) << error;
  EXPECT_EQ(Tree(fresh), Tree(module));
  // No staging directory is left beside the target.
  for (auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".unpack-"), std::string::npos) << e.path();
  }

  // Unpacking over an existing module replaces its files and keeps the others.
  WriteText((fresh / "Diagnostic.LOMC").string(), "edited");
  WriteText((fresh / "local-only.txt").string(), "mine");
  // Unpacking onto the existing module overwrites the files the archive holds and leaves alone the
  // files it does not hold.
  ASSERT_TRUE(archive.Unpack(file, fresh.string(), &error)) << error;
  EXPECT_EQ(ReadText((fresh / "Diagnostic.LOMC").string()), "[ServicePara]\nFP2Timeout=300\n");
  EXPECT_EQ(ReadText((fresh / "local-only.txt").string()), "mine");

  EXPECT_FALSE(archive.Pack((dir / "missing"), file, &error));
  EXPECT_NE(error.find("is not a directory"), std::string::npos);
  fs::create_symlink("/etc", module / "link");
  // A symbolic link inside the module makes Pack fail. The checks below show that no new archive
  // was created and the earlier one remains.
  EXPECT_FALSE(archive.Pack(module.string(), dir / "second.LD7z", &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "second.LD7z"));
  EXPECT_TRUE(fs::exists(file)) << "a failed pack leaves no file and the old archive alone";
}

TEST(ProjectArchive, OtherSevenZipToolsReadOursAndWeReadTheirs) {
  const bool have7z = Have("7z");
  const bool haveBsdtar = Have("bsdtar");
  if (!have7z && !haveBsdtar) GTEST_SKIP() << "neither 7z (p7zip-full) nor bsdtar installed";
  TempDir dir("archive_tools");
  const fs::path module = dir.Path() / "module";
  MakeModule(module);
  ProjectArchive archive;
  std::string error;
  const std::string ours = dir / "ours.LD7z";
  ASSERT_TRUE(archive.Pack(module.string(), ours, &error)) << error;
  if (have7z) {
    const fs::path out = dir.Path() / "by7z";
    fs::create_directories(out);
    // A UTF-8 locale is set for the external tool because the module holds a file with a non-ASCII
    // name.
    ASSERT_EQ(
        std::system(
            ("LC_ALL=C.UTF-8 7z x -y -o'" + out.string() + "' '" + ours + "' >/dev/null").c_str()),
        0);
    EXPECT_EQ(Tree(out), Tree(module));
    // And an archive made by 7z unpacks with ours.
    const std::string theirs = dir / "theirs.7z";
    ASSERT_EQ(
        std::system(
            ("cd '" + module.string() + "' && 7z a -t7z '" + theirs + "' . >/dev/null").c_str()),
        0);
    const fs::path back = dir.Path() / "from7z";
    ASSERT_TRUE(archive.Unpack(theirs, back.string(), &error)) << error;
    EXPECT_EQ(Tree(back), Tree(module));
  }
  if (haveBsdtar) {
    const fs::path out = dir.Path() / "bybsdtar";
    fs::create_directories(out);
    ASSERT_EQ(
        std::system(("LC_ALL=C.UTF-8 bsdtar -xf '" + ours + "' -C '" + out.string() + "'").c_str()),
        0);
    EXPECT_EQ(Tree(out), Tree(module));
  }
}

TEST(ProjectArchive, HostileEntriesAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string message;
  };
  // Each case gives the entries and the text the error must contain. Names with '..', absolute
  // paths, links leading out, and files written through a link must all be refused.
  const Case cases[] = {
      {"parent escape",
       {{"ok.txt", AE_IFREG, "x"}, {"../escape", AE_IFREG, "evil"}},
       "contains a '..' component"},
      {"nested escape", {{"a/../../escape", AE_IFREG, "evil"}}, "contains a '..' component"},
      {"absolute path", {{"/tmp/fennick_abs_escape", AE_IFREG, "evil"}}, "has an absolute path"},
      {"windows escape", {{"..\\escape", AE_IFREG, "evil"}}, "contains a '..' component"},
      {"link outside", {{"link", AE_IFLNK, "/etc"}}, "points outside the target"},
      {"link up", {{"d/link", AE_IFLNK, "../../.."}}, "points outside the target"},
      {"write through link",
       {{"d/link", AE_IFLNK, "."}, {"d/link/f", AE_IFREG, "x"}},
       "lies below a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("archive_hostile");
    // The target sits inside "area", so the snapshot also covers its siblings, where an escaping
    // entry would land.
    const fs::path target = dir.Path() / "area" / "module";
    fs::create_directories(target);
    WriteText((target / "Diagnostic.LOMC").string(), "original");
    const std::string file = dir / "hostile.LD7z";
    WriteArchive(file, c.entries);
    const auto before = Tree(dir.Path() / "area");
    ProjectArchive archive;
    std::string error;
    EXPECT_FALSE(archive.Unpack(file, target.string(), &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find("nothing was unpacked"), std::string::npos) << error;
    // The whole area, including the existing Diagnostic.LOMC, must be unchanged, so every entry is
    // checked before anything is written.
    EXPECT_EQ(Tree(dir.Path() / "area"), before) << "the target and its neighbours are untouched";
    EXPECT_FALSE(fs::exists("/tmp/fennick_abs_escape"));
  }
  // A link that stays inside is fine.
  TempDir dir("archive_links");
  const std::string file = dir / "links.LD7z";
  // The link d/sub/link points to ../f, which resolves to d/f inside the target, so it is allowed.
  WriteArchive(file, {{"d/f", AE_IFREG, "data"}, {"d/sub/link", AE_IFLNK, "../f"}});
  ProjectArchive archive;
  std::string error;
  ASSERT_TRUE(archive.Unpack(file, dir / "out", &error)) << error;
  // ReadText follows the link and reads the content of d/f.
  EXPECT_EQ(ReadText(dir / "out/d/sub/link"), "data");
}

TEST(ProjectArchive, BrokenArchivesFailCleanlyAndLeaveTheModule) {
  TempDir dir("archive_broken");
  const fs::path module = dir.Path() / "module";
  MakeModule(module);
  ProjectArchive archive;
  std::string error;
  const std::string file = dir / "good.LD7z";
  ASSERT_TRUE(archive.Pack(module.string(), file, &error)) << error;
  const std::string good = ReadText(file);

  const fs::path target = dir.Path() / "target";
  fs::create_directories(target);
  WriteText((target / "Diagnostic.LOMC").string(), "original");
  const auto before = Tree(target);
  struct Case {
    std::string what;
    std::string bytes;
  };
  std::string flipped = good;
  // XOR with 0x55 changes the middle byte but keeps the length, so only a content check can
  // notice.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  // The cases are a file cut in half, one missing its last 10 bytes, one with a changed byte,
  // plain text, and an empty file.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"cut before the end header", good.substr(0, good.size() - 10)},
      {"flipped byte", flipped},
      {"not an archive", "[ServicePara]\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = dir / "bad.LD7z";
    WriteText(bad, c.bytes);
    EXPECT_FALSE(archive.Unpack(bad, target.string(), &error));
    EXPECT_FALSE(error.empty());
    // After each failed attempt the target must still hold only its original Diagnostic.LOMC.
    EXPECT_EQ(Tree(target), before);
  }
  EXPECT_FALSE(archive.Unpack(dir / "missing.LD7z", target.string(), &error));

  // Limits against archive bombs.
  ProjectArchive::Limits small;
  small.maxEntries = 3;
  // The module holds at least four files, so the entry limit of 3 stops the unpack.
  EXPECT_FALSE(ProjectArchive(small).Unpack(file, target.string(), &error));
  EXPECT_NE(error.find("limit of 3 entries"), std::string::npos) << error;
  small.maxEntries = 1000;
  small.maxTotalBytes = 1000;
  // With entries now allowed, the 1,000-byte total is exceeded by the 70,000-byte binary file
  // alone.
  EXPECT_FALSE(ProjectArchive(small).Unpack(file, target.string(), &error));
  EXPECT_NE(error.find("unpacked bytes"), std::string::npos) << error;
  // Neither limit left anything in the target.
  EXPECT_EQ(Tree(target), before);
}

}  // namespace
}  // namespace lomhost
