// The catalogue of the 25 UDS service types a diagnostic module knows. Every
// class answers the same questions about its service (name, code, negative
// response codes, sub-functions, identifier layout, default request and
// response parameters) from one constant description; the identifier and
// parameter records it hands out are filled afresh on every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/ServiceCom.h"

// Constant description of one service type.
struct TUDSIDPartDef {
  const char* FName;
  bool FIsSubFunction;
  int32_t FDefaultValue;
  int32_t FByteNum;
};

struct TUDSParaDef {
  const char* FName;
  int32_t FStartBit;
  const char* FDefaultValue;
  TVALUETYPE FType;
  int32_t FBitLength;
};

struct TUDSServiceDef {
  const char* FName;
  uint32_t FCode;
  bool FSuppressBit;
  std::vector<uint8_t> FNRCs;
  std::vector<TSubFunction> FSubFunctions;
  int32_t FSubFunctionRow;
  std::vector<TUDSIDPartDef> FIDParts;
  std::vector<TUDSParaDef> FReq;
  std::vector<TUDSParaDef> FRes;
  const char* FComment;
};

// Number of service types; the row of a type in the catalogue is its type index.
constexpr int32_t UDS_SERVICE_TYPE_NUM = 25;

// Descriptor answering every question from a constant description.
class T_UDS_Described_Class : public T_UDS_Basic_Class {
 public:
  T_UDS_Described_Class(int32_t AUDSTypeIndex, const TUDSServiceDef& ADef);

  std::string ReadServiceName() override;
  std::string ReadServiceNameGUID() override;
  std::string ReadServiceComment() override;
  TIDParameter* ReadIDParameter() override;
  TParameters* ReadReqParameter() override;
  TParameters* ReadResParameter() override;
  uint32_t ReadServiceCode() override;
  int32_t ReadNRCNum() override;
  const uint8_t* ReadNRCCodes() override;
  int32_t ReadSubFunctionNum() override;
  const TSubFunction* ReadSubFunctions() override;
  int32_t ReadSubFunctionRowIndex() override;
  bool GetSuppressPosRspMsgIndicationBit() override;

  // The first sub-function row that covers the code, or null.
  const TSubFunction* FindSubFunction(int32_t ACode);

 private:
  TParameters* FillParameters(const std::vector<TUDSParaDef>& ADefs,
                              std::vector<std::unique_ptr<TParameters>>& ARecords);

  const TUDSServiceDef& FDef;
  std::vector<std::unique_ptr<TIDParameter>> FIDRecords;
  std::vector<std::unique_ptr<TParameters>> FReqRecords;
  std::vector<std::unique_ptr<TParameters>> FResRecords;
};

#define FENNICK_UDS_SERVICE_CLASS(Name)       \
  class Name : public T_UDS_Described_Class { \
   public:                                    \
    explicit Name(int32_t AUDSTypeIndex);     \
  };

FENNICK_UDS_SERVICE_CLASS(TUDS_SessionControl)
FENNICK_UDS_SERVICE_CLASS(TUDS_ECUReset)
FENNICK_UDS_SERVICE_CLASS(TUDS_ClearDiagnosticInformation)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadDTCInformation)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadDataByIdentifier)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadMemoryByAddress)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadScalingDataByIdentifier)
FENNICK_UDS_SERVICE_CLASS(TUDS_SecurityAccess)
FENNICK_UDS_SERVICE_CLASS(TUDS_CommunicationControl)
FENNICK_UDS_SERVICE_CLASS(TUDS_ReadDataByPeriodicIdentifier)
FENNICK_UDS_SERVICE_CLASS(TUDS_DynamicallyDefineDataIdentifier)
FENNICK_UDS_SERVICE_CLASS(TUDS_WriteDataByIdentifier)
FENNICK_UDS_SERVICE_CLASS(TUDS_InputOutputControlByIdentifier)
FENNICK_UDS_SERVICE_CLASS(TUDS_RoutineControl)
FENNICK_UDS_SERVICE_CLASS(TUDS_RequestDownload)
FENNICK_UDS_SERVICE_CLASS(TUDS_RequestUpload)
FENNICK_UDS_SERVICE_CLASS(TUDS_TransferData)
FENNICK_UDS_SERVICE_CLASS(TUDS_RequestTransferExit)
FENNICK_UDS_SERVICE_CLASS(TUDS_WriteMemoryByAddress)
FENNICK_UDS_SERVICE_CLASS(TUDS_TesterPresent)
FENNICK_UDS_SERVICE_CLASS(TUDS_AccessTimingParameter)
FENNICK_UDS_SERVICE_CLASS(TUDS_SecuredDataTransmission)
FENNICK_UDS_SERVICE_CLASS(TUDS_ControlDTCSetting)
FENNICK_UDS_SERVICE_CLASS(TUDS_LinkControl)
FENNICK_UDS_SERVICE_CLASS(TUDS_Download_CombinedService)

#undef FENNICK_UDS_SERVICE_CLASS

// The description of the service type at a catalogue row (0..24).
const TUDSServiceDef& UDSServiceDef(int32_t ARow);
// A new descriptor object of the service type at a catalogue row; null outside 0..24.
std::unique_ptr<T_UDS_Basic_Class> CreateUDSServiceClass(int32_t ARow);
