// pdbparser: converts a PDX package or a single ODX file into the database
// JSON that the diagnostic plug-in loads.
//
//   pdbparser pdx INPUT OUTDIR [1] [--max-entry-mib=N] [--max-total-mib=N]
//                                  [--max-value-mib=N]
//
// Writes OUTDIR/PdxOdxParser.ini (section "Results", key "DBCount"; sections
// "db<i>" with "ParseOK") and OUTDIR/PdxOdx<i>.json. The optional "1" prints
// progress lines. The caps bound one ODX entry, all ODX entries of a package,
// and one text or attribute value. A package is unpacked into a directory in
// OUTDIR that is removed again; a refused input leaves no result. Exit codes:
// 0 success, 1 usage, 2 the input is broken (the messages name file and
// line), 3 the output cannot be written.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/pdbparser/OdxConverter.h"
#include "tools/pdbparser/PdxPackage.h"

namespace {

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path tmp = path.string() + ".part";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f || !f.write(text.data(), static_cast<std::streamsize>(text.size()))) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pdbparser pdx INPUT OUTDIR [1] [--max-entry-mib=N] [--max-total-mib=N] "
               "[--max-value-mib=N]\n"
               "  INPUT   a PDX package or an ODX file (.odx, .odx-d, .odx-c, .odx-cs, "
               ".odx-f, .odx-v)\n"
               "  OUTDIR  where PdxOdxParser.ini and PdxOdx<i>.json are written\n"
               "  1       print progress lines\n"
               "  --max-entry-mib  cap on one unpacked ODX document (default 1024)\n"
               "  --max-total-mib  cap on all ODX documents of a package (default 3072)\n"
               "  --max-value-mib  cap on one text or attribute value (default 16)\n");
  return 1;
}

// "--NAME=N" with N in 1..2^22 MiB into bytes; false when ARG is not that option.
bool MibOption(const char* arg, const char* name, size_t& bytes, bool& bad) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(arg + n + 1, &end, 10);
  if (errno != 0 || end == arg + n + 1 || *end != '\0' || v == 0 || v > (1ull << 22))
    bad = true;
  else
    bytes = static_cast<size_t>(v) << 20;
  return true;
}

// Removes the unpacked documents when main returns, on every path.
struct RemoveOnExit {
  std::filesystem::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "pdx") != 0) return Usage();
  pdb::InputLimits inputLimits;
  pdb::Limits limits;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    bool bad = false;
    if (MibOption(argv[i], "--max-entry-mib", inputLimits.maxEntryBytes, bad) ||
        MibOption(argv[i], "--max-total-mib", inputLimits.maxTotalBytes, bad) ||
        MibOption(argv[i], "--max-value-mib", limits.maxValueBytes, bad)) {
      if (bad) {
        std::fprintf(stderr, "error: %s: expected a number of MiB from 1 to 4194304\n", argv[i]);
        return Usage();
      }
      continue;
    }
    positional.push_back(argv[i]);
  }
  if (positional.size() < 2 || positional.size() > 3) return Usage();
  const std::string input = positional[0];
  const std::filesystem::path outDir = positional[1];
  const bool progress = positional.size() == 3 && positional[2] == "1";
  if (positional.size() == 3 && !progress) return Usage();
  limits.maxDocumentBytes = inputLimits.maxEntryBytes;  // the converter keeps its own 4 GiB bound

  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (progress) std::printf("Reading %s\n", input.c_str());
  RemoveOnExit unpacked{outDir / (".unpack-" + std::to_string(getpid()))};
  std::vector<pdb::UnpackedDocument> docs;
  std::string error;
  if (!pdb::UnpackInput(input, unpacked.dir.string(), inputLimits, docs, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }

  pdb::OdxConverter converter(limits);
  bool ok = true;
  for (const pdb::UnpackedDocument& d : docs) {
    if (progress)
      std::printf("Parsing %s (%ju bytes)\n", d.name.c_str(), static_cast<uintmax_t>(d.size));
    std::fflush(stdout);
    std::string text;
    const bool loaded = pdb::LoadDocument(d, limits.maxValueBytes, text, error);
    // An unpacked copy is not needed once read.
    if (d.file != input) std::filesystem::remove(d.file, ec);
    if (!loaded) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      ok = false;
      continue;
    }
    // The converter takes the text over and parses it in place.
    ok = converter.AddDocument(d.name, std::move(text)) && ok;
  }
  docs.clear();

  const bool found = ok && converter.HasDatabase();
  const std::filesystem::path json = outDir / "PdxOdx0.json";
  const std::filesystem::path part = json.string() + ".part";
  bool written = true;
  if (found) {
    if (progress) std::printf("Converting and writing PdxOdx0.json\n");
    std::fflush(stdout);
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) {
      std::fprintf(stderr, "error: %s: cannot write: %s\n", part.c_str(), std::strerror(errno));
      return 3;
    }
    ok = converter.Convert(f);
    written = std::ferror(f) == 0;
    written = std::fclose(f) == 0 && written;
  }
  for (const std::string& w : converter.warnings())
    std::fprintf(stderr, "warning: %s\n", w.c_str());
  for (const std::string& e : converter.errors()) std::fprintf(stderr, "error: %s\n", e.c_str());
  if (!ok || !written) {
    std::filesystem::remove(part, ec);
    if (!written) std::fprintf(stderr, "error: %s: cannot write\n", json.c_str());
    return written ? 2 : 3;
  }
  const int count = found ? 1 : 0;
  if (found) {
    std::filesystem::rename(part, json, ec);
    if (ec) {
      std::fprintf(stderr, "error: %s: cannot write: %s\n", json.c_str(), ec.message().c_str());
      return 3;
    }
    if (progress)
      std::printf("Wrote PdxOdx0.json (%ju bytes)\n",
                  static_cast<uintmax_t>(std::filesystem::file_size(json, ec)));
  }
  std::string ini = "[Results]\nDBCount=" + std::to_string(count) + "\nSource=" + input + "\n";
  for (int i = 0; i < count; ++i) ini += "\n[db" + std::to_string(i) + "]\nParseOK=1\n";
  if (!WriteFile(outDir / "PdxOdxParser.ini", ini)) {
    std::fprintf(stderr, "error: %s: cannot write\n", (outDir / "PdxOdxParser.ini").c_str());
    return 3;
  }
  if (progress) std::printf("Done: %d database(s)\n", count);
  return 0;
}
