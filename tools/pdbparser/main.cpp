// pdbparser: converts a PDX package or a single ODX file into the database
// JSON that the diagnostic plug-in loads.
//
//   pdbparser pdx INPUT OUTDIR [1]
//
// Writes OUTDIR/PdxOdxParser.ini (section "Results", key "DBCount"; sections
// "db<i>" with "ParseOK") and OUTDIR/PdxOdx<i>.json. The optional "1" prints
// progress lines. Exit codes: 0 success, 1 usage, 2 the input is broken (the
// messages name file and line), 3 the output cannot be written.
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
               "usage: pdbparser pdx INPUT OUTDIR [1]\n"
               "  INPUT   a PDX package or an ODX file (.odx, .odx-d, .odx-c, .odx-cs, "
               ".odx-f, .odx-v)\n"
               "  OUTDIR  where PdxOdxParser.ini and PdxOdx<i>.json are written\n"
               "  1       print progress lines\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || std::strcmp(argv[1], "pdx") != 0) return Usage();
  const std::string input = argv[2];
  const std::filesystem::path outDir = argv[3];
  const bool progress = argc == 5 && std::strcmp(argv[4], "1") == 0;
  if (argc == 5 && !progress) return Usage();

  if (progress) std::printf("Reading %s\n", input.c_str());
  std::vector<pdb::InputDocument> docs;
  std::string error;
  if (!pdb::ReadInput(input, pdb::InputLimits{}, docs, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }

  pdb::OdxConverter converter;
  bool ok = true;
  for (pdb::InputDocument& d : docs) {
    if (progress) std::printf("Parsing %s (%zu bytes)\n", d.name.c_str(), d.data.size());
    std::fflush(stdout);
    // The converter takes the text over and parses it in place.
    ok = converter.AddDocument(d.name, std::move(d.data)) && ok;
  }
  docs.clear();
  docs.shrink_to_fit();

  const bool found = ok && converter.HasDatabase();
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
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
