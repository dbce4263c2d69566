// Project archives: a module directory packed into a 7z file and unpacked
// again, with libarchive.
//
// Unpacking extracts into a staging directory beside the target first; only a
// complete, valid archive is then moved into the target (files of the archive
// replace files of the same name, other files of the target stay). Entries with
// an absolute path, a ".." component, a link that leads outside the target, a
// special file, or more than the size and count limits are refused, and a
// corrupt or truncated archive fails before the target is touched.
#pragma once

#include <cstdint>
#include <string>

#include "host/AppPaths.h"

namespace lomhost {

class ProjectArchive final : public TProjectArchive {
 public:
  struct Limits {
    uint64_t maxEntries = 100000;
    uint64_t maxTotalBytes = uint64_t{4} << 30;  // uncompressed
  };
  ProjectArchive() = default;
  explicit ProjectArchive(Limits ALimits) : limits_(ALimits) {}

  // Packs regular files and directories below ADirectory (paths relative to it,
  // "/" as separator). A symbolic link in the directory is refused.
  bool Pack(const std::string& ADirectory, const std::string& AFile, std::string* AError) override;
  bool Unpack(const std::string& AFile, const std::string& ADirectory,
              std::string* AError) override;

 private:
  Limits limits_;
};

}  // namespace lomhost
