// The data manager of one diagnostic data module. For now it holds the
// module's identity; the configured services, their parameters and the flows
// join it as those parts are built.
#pragma once

#include <cstdint>
#include <string>

#include "host/DiagnosticUtils.h"

class TUDSDataManage {
 public:
  TUDSDataManage(int32_t AIndex, TDiagModuleType AType, std::string AConfigFile);
  virtual ~TUDSDataManage();

  int32_t FFormIndex() const { return FIndex; }
  TDiagModuleType FModuleType() const { return FType; }
  // The module's configuration file ("Diagnostic.LOMC" in its directory).
  const std::string& FConfigFile() const { return FFile; }

 private:
  int32_t FIndex;
  TDiagModuleType FType;
  std::string FFile;
};
