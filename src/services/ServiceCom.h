// Configured services of a diagnostic module. A TServiceCom is the handle every
// other part stores; it wraps either a basic service configured by the user
// (TBasicServiceCom) or a service of the diagnostic database (TDBServiceBody).
// A basic service strings identifier and request/response parameters together
// into request bytes, an expected positive response with its compare mask, and
// decodes received bytes back into named values. T_UDS_Basic_Class is the base
// of the per-service descriptor classes and owns the configured sub-services of
// its service type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "host/FieldTable.h"
#include "host/HexCrc.h"
#include "host/HexData.h"
#include "services/DiagDatabaseHooks.h"
#include "services/Parameters.h"

class TCustomIniFile;
class TSystemVar;
class T_UDS_Basic_Class;
class TServiceCom;

enum EADDRESSIDTYPE : int32_t { ADDR_PHYSIC = 0, ADDR_FUNCTIONAL = 1 };

enum ETREENODE_TYPE : int32_t {
  EL_DIAG_COM_MANAGEMENT = 0,
  EL_DATA_TRANSMISSION = 1,
  EL_STORED_DATA_TRANSMISSION = 2,
  EL_IOCONTROL = 3,
  EL_REMOTE_ROUTINE = 4,
  EL_UPLOAD_DOWNLOAD_MANAGEMENT = 5,
  EL_COMBINE_ROOT_NODE = 6,
  EL_ROOT_NODE_TYPE_NUM = 7,
  EL_SERVICETYPENODE = 8,
  EL_SERVICENODE = 9,
  EL_COMBINE_TYPE_NODE = 10,
  EL_COMBINE_SERVICE_NODE = 11,
};

// Service code of the combined download (RequestDownload, TransferData and
// RequestTransferExit as one step). Codes of 255 and above are combined services.
constexpr int32_t UDS_COMBINED_DOWNLOAD_CODE = 0x343637;
constexpr int32_t UDS_FIRST_COMBINED_CODE = 255;

// One row of a service type's sub-function table.
struct TSubFunction {
  bool FIsRange = false;
  uint8_t FCode = 0;
  uint8_t FCodeH = 0;
  std::string FEnDescription;
  std::string FChnDescription;
  std::string FEnDetail;
  std::string FChnDetail;

  // "0x%.2x" of the code, "[0x%.2x,0x%.2x]" for a range.
  std::string GetCodeString() const;
  bool IsValid(int32_t AValue) const;
};

// The host's translation of a service text (section "Diagnostic").
std::string GetLang_Service(const std::string& AText);
// A fresh unique identifier text, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGUIDString();

// The questions every service descriptor answers.
class Int_UDS_Service {
 public:
  virtual ~Int_UDS_Service() = default;
  virtual uint32_t ReadServiceCode() = 0;
  virtual int32_t ReadNRCNum() = 0;
  virtual const uint8_t* ReadNRCCodes() = 0;
  virtual int32_t ReadSubFunctionNum() = 0;
  virtual const TSubFunction* ReadSubFunctions() = 0;
  virtual int32_t ReadSubFunctionRowIndex() = 0;
  virtual std::string ReadServiceName() = 0;
  virtual std::string ReadServiceNameGUID() = 0;
  virtual std::string ReadServiceComment() = 0;
  virtual TIDParameter* ReadIDParameter() = 0;
  virtual TParameters* ReadReqParameter() = 0;
  virtual TParameters* ReadResParameter() = 0;
  virtual std::vector<std::unique_ptr<TServiceCom>>& GetSubServiceList() = 0;
  virtual bool GetSuppressPosRspMsgIndicationBit() = 0;
};

// Base of the per-service descriptor classes: one object per service type and
// module, owning the configured sub-services of that type.
class T_UDS_Basic_Class : public Int_UDS_Service {
 public:
  explicit T_UDS_Basic_Class(int32_t AUDSTypeIndex);
  ~T_UDS_Basic_Class() override;
  T_UDS_Basic_Class(const T_UDS_Basic_Class&) = delete;
  T_UDS_Basic_Class& operator=(const T_UDS_Basic_Class&) = delete;

  // Frees every sub-service (removing its system variables) and empties the list.
  void FreeServiceDatas();
  // Frees the sub-services built from the diagnostic database (removing their
  // system variables); the user's configured sub-services stay.
  void FreeDBServiceDatas();
  std::vector<std::unique_ptr<TServiceCom>>& GetSubServiceList() override { return SubServiceList; }
  ETREENODE_TYPE GetServiceType();
  ETREENODE_TYPE GetSubServiceType();
  // The sub-service of that name, or null.
  TServiceCom* FindSubService(const std::string& AName);

  std::vector<std::unique_ptr<TServiceCom>> SubServiceList;
  int32_t FUDSTypeIndex;
};

// Appends the decimal code of every sub-function row of the service type.
void GetSubFunctionList(T_UDS_Basic_Class* AServiceType, std::vector<std::string>& AList);

// The configured service body.
class TBasicServiceCom {
 public:
  using TDataFileChangedListener = std::function<void(const std::string& AGUID)>;

  TBasicServiceCom() = default;
  ~TBasicServiceCom();
  TBasicServiceCom(const TBasicServiceCom&) = delete;
  TBasicServiceCom& operator=(const TBasicServiceCom&) = delete;

  void IniData(int32_t AModuleIndex, TBYTEORDER AByteOrder, TServiceCom* AWrapper,
               const std::string& AGUID, T_UDS_Basic_Class* AParent);
  // Frees the parameter records and removes the variables of a combined service.
  void FreeData();
  void CopyDataTo(TBasicServiceCom& ATarget) const;
  void LoadDefaultPara(int32_t AServiceCode, const std::string& AName, const TIDParameter* AIDChain,
                       const TParameters* AReqChain, const TParameters* AResChain);
  // Request (AIsRequest) or expected response as hex text; fills the byte arrays
  // unless ATemplate. "Error" when an identifier does not convert.
  std::string GetBasicUDSServicePDU(bool AIsRequest, bool ATemplate);
  // Decodes parameter bytes (the fixed part already skipped) into values and names.
  bool ParserDataArray(bool AIsRequest, const uint8_t* AData, int32_t ALength,
                       std::vector<std::string>& AValues, std::vector<std::string>& ANames);
  void ProcRevDatas(const uint8_t* AData, int32_t ALength);

  bool FIsGetSeed() const;
  bool FIsSendKey() const;
  bool FIsCalculateKey() const;
  int32_t FSeedKeyLevel() const;
  TServiceCom* GetCoGetseedSubService() const;
  // True when another sub-service of the same parent already has this name.
  bool FIsNameUnique(const std::string& AName) const;
  int32_t FUDSTypeIndex() const;
  std::string FServiceCodeString() const;
  bool IsCombined() const { return FServiceCode >= UDS_FIRST_COMBINED_CODE; }

  void SetReqParaByteOrder(TBYTEORDER AOrder);
  void SetResParaByteOrder(TBYTEORDER AOrder);
  void SetServiceName(const std::string& AName);
  void SetServiceNameWithOutRegSystemVar(const std::string& AName) { FServiceName = AName; }

  // Data file of the combined download.
  void SetHexFileName(const std::string& AName);
  bool SetDataValidList(const std::string& AText);
  bool OnlyUpdateValidList(const std::string& AText);
  void LoadCRCFilePath(const std::string& APath);
  void LoadSigFilePath(const std::string& APath);
  // Publishes both figure texts (FSigPathAndData, FCRCPathAndData) in their
  // system variables.
  void PublishFigures();
  std::string GetCRCFileName() const;
  std::string GetSigFileName() const;
  // Listeners are told the service GUID whenever the data file is reloaded; the
  // id removes a listener again.
  int32_t RegisterDataFileChangedEvent(TDataFileChangedListener AListener);
  void UnRegisterDataFileChangedEvent(int32_t AId);
  void RegisterDataFileName(bool ARegister);
  void UpdateHexFilePathSystemVar(const std::string& APath);

  // Sets one stored field (a key of Fields() or DownloadFields()) from text;
  // the cause when the key is unknown or the value refused, which leaves the
  // service as it was.
  TFieldCheck SetField(const std::string& AKey, const std::string& AText);

  // The stored fields of every service, and those only a combined download
  // has, in the order of the configuration files.
  static const TFieldTable<TBasicServiceCom>& Fields();
  static const TFieldTable<TBasicServiceCom>& DownloadFields();

  // Storage on the service element (XML) or in the service's section (INI).
  void SaveData(pugi::xml_node ANode) const;
  bool LoadData(pugi::xml_node ANode);
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void LoadIni(TCustomIniFile& AIni, const std::string& ASection);

  TServiceCom* FServiceCOM = nullptr;
  int32_t FModuleIndex = 0;
  std::string FHexFileName;
  std::string FDataValidList;
  std::string FServiceName;
  int32_t FIsFunctionID = 0;
  int32_t FHasResponse = 1;
  int32_t FTransferBlockCheckType = 0;
  std::string FUserDefinedTransferExit = "37";
  int32_t FEnableEraseBlock = 0;
  uint16_t FEraseRoutineID = 0xFF00;
  bool FEnableParaLength = true;
  std::string FRoutineControlExpectedResponse = "00";
  int32_t FEnableBlockChecksum = 0;
  bool FEnableParaLength_Chk = false;
  uint16_t FBlockCheckSumID = 0x0202;
  std::string FExpectedChecksumResponseString = "00";
  std::recursive_mutex FDataFileLock;
  TBYTEORDER FByteOrderOfChecksum = T_Motorola;
  uint8_t FRequstDataFormatID = 0;
  bool FUserDefMaxNumOfBlockLength = false;
  int32_t FUserDefMaxNumOfBlockLengthValue = kDefaultMaxNumOfBlockLength;
  std::string FSigPathAndData;
  std::string FCRCPathAndData;
  bool FMainTainOriginalFileStruct = false;
  bool FHexFileIsReady = false;
  bool FIsClearDataFile = false;
  int32_t FServiceCode = 0;
  std::vector<std::unique_ptr<TIDParameter>> FIDParameters;
  TBYTEORDER FReqParaByteOrder = T_Motorola;
  std::vector<std::unique_ptr<TParameters>> FReqParameters;
  TBYTEORDER FResParaByteOrder = T_Motorola;
  std::vector<std::unique_ptr<TParameters>> FResParameters;
  std::vector<std::unique_ptr<TParameters>> FPosResParameters;
  std::vector<std::unique_ptr<TParameters>> FNegResParameters;
  std::vector<uint8_t> FReqByteArray;
  std::vector<uint8_t> FResByteArray;
  std::vector<uint8_t> FResByteArrayMask;
  int32_t FReqBasicDataLength = 0;
  int32_t FResBasicDataLength = 0;
  bool FGenrateKeyAutomatically = true;
  std::vector<uint8_t> FSeedValue;
  std::string FCheckSumDllPath;
  int32_t FBinExtractType = 0;
  uint32_t FBinStartAddr = 0;
  T_UDS_Basic_Class* FParent = nullptr;
  std::string FGUID;
  bool FDataFileIsChanged = false;
  bool FHideDeleteButton = false;
  bool FBlockAndFileUseDiffrentChecksum = false;
  int32_t FLengthOfMemoryAddress = 4;
  int32_t FLengthOfMemorySize = 4;
  int32_t FMaxDataFileBlock = -1;
  // Address remapping of data blocks (stored in the text form of the map list).
  TBlockMapList FBlockMapList;
  // Checksum algorithms of the transferred blocks and of the whole file.
  TCRC_Table_TypeDef FCrcPara;
  TCRC_Table_TypeDef FFileCrcPara;
  // The parsed data file; null until SetHexFileName has run.
  std::unique_ptr<THexDataBlockList> FHexDataBlockList;

 private:
  // Parameter counts as read from a file, until the lists are read.
  int32_t FStoredCounts[3] = {0, 0, 0};
  void LinkPParameters();
  void OnSetHexFileSystemVarChangedEvent(TSystemVar* AVar);
  std::string CategoryName() const;
  // Parses the stored data file into FHexDataBlockList and publishes its
  // variables; true when the data file parsed.
  bool LoadHexDataList(const std::string& ANewName, const std::string& AOldName);
  // Parses a data file and stores its blocks in the module directory (a raw image
  // at AOption1 with extract type AOption2); true with the target path on success.
  bool ImportDataFile(const std::string& APath, int32_t AOption1, int32_t AOption2,
                      std::string& ATarget);

  std::mutex FListenerLock;
  std::vector<std::pair<int32_t, TDataFileChangedListener>> FDataFileChangedEvent;
  int32_t FNextListenerId = 1;
  bool FDataFileVarRegistered = false;
  bool FFigureVarsPublished = false;
  // The data file's block variables were published by this service.
  bool FDataFileVarsPublished = false;
};

// Text of a figure file (CRC or signature values): "name:0x01,0x02,...", "" when missing.
std::string LoadFigureFile(const std::string& APath);
// Publishes the bytes of a figure text in a UInt8Array variable of the module.
void UpdateFigureSystemVar(int32_t AModuleIndex, const std::string& AName,
                           const std::string& AText);

// The handle of one configured service.
class TServiceCom {
 public:
  TServiceCom();
  ~TServiceCom();
  TServiceCom(const TServiceCom&) = delete;
  TServiceCom& operator=(const TServiceCom&) = delete;

  void IniBasicServiceData(int32_t AModuleIndex, TBYTEORDER AByteOrder, T_UDS_Basic_Class* AParent,
                           const std::string& AGUID);
  void IniDBServiceData(int32_t AModuleIndex, T_UDS_Basic_Class* AParent, int32_t AUDSTypeIndex);

  std::string GetUDSServicePDU(bool AIsRequest, bool ATemplate);
  std::vector<uint8_t> GetReqByteArray() const;
  std::vector<uint8_t> GetResByteArray() const;
  std::vector<uint8_t> GetResByteArrayMask() const;
  void ProcRevDatas(const uint8_t* AData, int32_t ALength);
  void FreeData(bool AUnregister);

  bool GetIsFunctionID() const;
  void SetIsFunctionID(bool AValue);
  bool GetHasResponse() const;
  std::string GetServiceName() const;
  void SetServiceName(const std::string& AName);
  std::string GetGUID() const;
  void SetGUID(const std::string& AGUID);
  bool GetIsGetSeed() const;
  bool GetIsSendKey() const;
  bool GetIsMainTainOriginalFileStruct() const;
  void SetIsMainTainOriginalFileStruct(bool AValue);
  bool GetIsHideDeleteButton() const;
  void SetIsHideDeleteButton(bool AValue);
  bool GetIsDifferentChecksum() const;
  void SetIsDifferentChecksum(bool AValue);
  int32_t GetUDSTypeIndex() const;
  int32_t GetServiceCode() const;
  void SetServiceCode(int32_t ACode);
  void SetAddressing(int32_t AValue) { FAddressing = AValue; }

  std::string FServiceCodeString() const;
  std::string FStartNameString() const { return GetServiceName() + "_Start"; }
  std::string FDataFileString() const { return GetServiceName() + "_DataFile"; }
  std::string FResultNameString() const { return GetServiceName() + "_Result"; }
  int32_t FImageIndex() const { return FIsRegSystemVar ? 430 : 81; }

  void CopyFrom(const TServiceCom& ASource);
  void DoRegSystemVar(bool ARegister);

  // XML: the element "TServiceParameter" + AIndex under AParent.
  void SaveData(pugi::xml_node AParent, int32_t AIndex) const;
  bool LoadData(pugi::xml_node AParent, int32_t AIndex);
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void LoadIni(TCustomIniFile& AIni, const std::string& ASection);

  T_UDS_Basic_Class* FParent = nullptr;
  int32_t FAddressing = 0;
  bool FIsRegSystemVar = false;
  bool FParceFromDBC = false;
  int32_t FModuleIndex = 0;
  std::unique_ptr<TBasicServiceCom> FBasicService;
  // Body of a service from the diagnostic database (FParceFromDBC); its
  // request and responses are borrowed from the module's loaded database.
  // Made by the database floor (database/DBDiagService.h, DBDiagServiceOf).
  std::unique_ptr<TDBServiceBody> FDBService;
};
