#include "services/UDSDataManage.h"

#include <utility>

TUDSDataManage::TUDSDataManage(int32_t AIndex, TDiagModuleType AType, std::string AConfigFile)
    : FIndex(AIndex), FType(AType), FFile(std::move(AConfigFile)) {}

TUDSDataManage::~TUDSDataManage() = default;

TUDSDataManage* NewUDSDataManage(int32_t AIndex, TDiagModuleType AType,
                                 const std::string& AConfigFile) {
  return new TUDSDataManage(AIndex, AType, AConfigFile);
}

void FreeUDSDataManage(TUDSDataManage* AManager) {
  delete AManager;
}
