// File-system services of the host: its application directories, the check of
// where the plug-in may unpack files, and project archives.
#pragma once

#include <string>

class TAppPaths {
 public:
  virtual ~TAppPaths() = default;
  // Directory for data the application changes at run time (module
  // configurations), ending in the path separator; created when missing.
  virtual std::string DynamicAppPath() = 0;
  // Directory for the application's fixed data and default project location,
  // ending in the path separator; created when missing.
  virtual std::string StaticAppPath() = 0;
  // True when APath (a file or directory, existing or not) lies inside one of
  // the host's allowed directories once links and ".." are resolved.
  virtual bool IsPathAllowed(const std::string& APath) = 0;
  // Shows the directory in the system's file browser. False with the cause in
  // AError when there is no file browser or it fails.
  virtual bool OpenDirectory(const std::string& APath, std::string* AError) = 0;
};

class TProjectArchive {
 public:
  virtual ~TProjectArchive() = default;
  // Packs every file and directory below ADirectory into the 7z archive AFile
  // (replaced atomically). False with the cause in AError.
  virtual bool Pack(const std::string& ADirectory, const std::string& AFile,
                    std::string* AError) = 0;
  // Unpacks the archive AFile into ADirectory (created when missing). Nothing is
  // written outside ADirectory; on any failure ADirectory is left as it was.
  virtual bool Unpack(const std::string& AFile, const std::string& ADirectory,
                      std::string* AError) = 0;
};
