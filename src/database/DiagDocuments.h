// The database's further documents: communication-parameter specs, the
// vehicle-information spec and the flash spec. They are loaded and kept for
// look-up; each communication parameter resolves its data object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/DiagDataObjects.h"

// A forward declaration is enough, because the header only names TDBJson in reference parameters.
class TDBJson;

// Comparam spec ------------------------------------------------------------

struct TComParam {
  std::string FID, FCpType;
  uint32_t FDisplayLevel = 0;
  std::string FParamClass, FShortName, FLongName, FDesc, FPhysicalDefaultValue;
  std::string FDataObjectPropRef;
  // Set by SyncData to an element of the owning spec's FDataObjectProps; null before
  // synchronisation or without a match. A copied spec keeps pointers into the original's props.
  const TDataObjectProp* FRealDopRef = nullptr;
  void LoadData(const TDBJson& AJson);
  void SyncData(const TDataObjectProps& AProps);
};

struct TComparamSpec {
  std::string FID, FShortName, FLongName, FDesc;
  TAdminDatas FAdminDatas;
  TCompanyDatas FCompanyDatas;
  // Duplicate FIDs are allowed, but FindComParam finds only the first.
  std::vector<TComParam> FComParams;  // "FComParams": {"FComParamList": [...]}
  TDataObjectProps FDataObjectProps;
  TUnitSpecs FUnitSpecs;
  void LoadData(const TDBJson& AJson);
  void SyncData();
  const TComParam* FindComParam(const std::string& AId) const;
};

// Vehicle-information spec ---------------------------------------------------

struct TInfoComponent {
  std::string FID, FXSIType, FShortName, FLongName;
};
struct TVechileConnectorPin {
  std::string FID, FType, FShortName, FLongName;
  // Defaults to 0 when the key is absent.
  uint32_t FPINNumber = 0;
};
struct TVehicleConnector {
  std::string FShortName, FLongName;
  std::vector<TVechileConnectorPin> FVehicleConnectorPins;
};
struct TLinkCompramRef {
  std::string FDocRef;
  int32_t FDocType = 0;
  std::string FIDRef, FValue;
};
struct TLogicalLink {
  std::string FID, FXSIType, FShortName, FLongName, FPhysicalVehicleLinkRef;
  // Stored unresolved, as document references.
  TDocRefDef FProtocolRef, FFunctionalGroupRef, FBaseVariantRef;
  std::vector<TDocRefDef> FECUProxyRefs;
  std::vector<TLinkCompramRef> FLinkComparamRefs;
};
struct TPhysicalVehicleLink {
  std::string FID, FType, FShortName, FLongName;
  std::vector<std::string> FVehicleConnectorPinRefs;
};
struct TVehicleInformation {
  std::string FShortName, FLongName;
  std::vector<std::string> FInformationComponentRefs;
  std::vector<TVehicleConnector> FVehicleConnectors;
  std::vector<TLogicalLink> FLogicalLinks;
  std::vector<TPhysicalVehicleLink> FPhysicalVehicleLinks;
};
struct TVehileInfoSpec {
  std::string FID, FShortName, FLongName, FDesc;
  TAdminDatas FAdminDatas;
  TCompanyDatas FCompanyDatas;
  std::vector<TInfoComponent> FInfoComponents;            // "FInfoComponentList"
  std::vector<TVehicleInformation> FVehicleInformations;  // "FVehicleInformationList"
  void LoadData(const TDBJson& AJson);
};

// Flash spec ----------------------------------------------------------------

// Scoped: its value names are those of the coded base types.
enum class EIDENT_VALUE_TYPE : int32_t { A_UINT32 = 0, A_BYTEFIELD = 1, A_ASCIISTRING = 2 };
// Unscoped enumerators share the enclosing scope, so the repeated value names carry the suffixes
// _2 and _3 to avoid clashing.
enum EDATAFORMAT_SELECTION : int32_t { INTEL_HEX = 0, MOTOROLA_S = 1, BINARY = 2 };
enum EENCRYPT_COMPRESS_METHOD_TYPE : int32_t { A_UINT32_2 = 0, A_BYTEFIELD_2 = 1 };
enum EDIRECTION : int32_t { DOWNLOAD = 0, UPLOAD = 1 };
enum ESESSION_SUB_ELEM_TYPE : int32_t { A_UINT32_3 = 0, A_BYTEFIELD_3 = 1, A_ASCIISTRING_3 = 2 };

// Each part of a TSecurity holds a type and a name, read by LoadSecurityInto.
struct TSecurityInto {
  ESESSION_SUB_ELEM_TYPE FType = A_UINT32_3;
  std::string FName;
};
struct TSecurity {
  TSecurityInto FSecurityMethod, FFWSigNature, FCheckSum, FValidityFor;
};
struct TSession {
  std::string FID, FShortName, FLongName;
  std::vector<TSecurity> FSecurities;
  std::vector<std::string> FDataBlockRefs;
  std::vector<TSDG> FSDGs;
};
struct TSegment {
  std::string FID, FShortName, FLongName;
  // Unsigned 64-bit, while FUncompressedSize is a signed 32-bit value.
  uint64_t FSouceStartAddress = 0;
  int32_t FUncompressedSize = 0;
};
struct TOwnIndent {
  std::string FID, FShortName, FLongName;
  // Defaults to A_UINT32 when the key is absent.
  EIDENT_VALUE_TYPE FIdentValue_Type = EIDENT_VALUE_TYPE::A_UINT32;
  std::string FIdentValue_Name;
};
struct TDataBlock {
  std::string FID, FType, FShortName, FLongName, FFlashDataRef;
  std::vector<TSegment> FSegments;
  std::vector<TOwnIndent> FOwnIdents;
  std::vector<TSDG> FSDGs;
};
struct TEncrypeCompressMethod {
  EENCRYPT_COMPRESS_METHOD_TYPE FType = A_UINT32_2;
  std::string FText;
};
struct TFlashData {
  std::string FID, FXSIType, FShortName, FLongName;
  // Defaults to INTEL_HEX when the key is absent.
  EDATAFORMAT_SELECTION FDataFormat_Selction = INTEL_HEX;
  TEncrypeCompressMethod FEncryptCopmpressMethod;
  std::string FData, FExternFileName;
};
// Stays empty when its ECU mem entry has no "MEM" object.
struct TMem {
  std::vector<TSession> FSessions;
  std::vector<TDataBlock> FDataBlocks;
  std::vector<TFlashData> FFlashDatas;
};
struct TECU_MEM {
  std::string FID, FShortName, FLongName;
  TMem MEM;
};
struct TSessionDesc {
  // Defaults to DOWNLOAD when the key is absent.
  EDIRECTION FDirection = DOWNLOAD;
  std::string FShortName, FLongName, FSessionSNRef, FDiagCommSNRef;
};
struct TIdentDesc {
  std::string FDiag_Comm_SNRef, FIdent_If_SNRef, FOut_Param_If_SNRef;
};
struct TECUMemConnector {
  std::string FID, FShortName, FLongName;
  std::vector<TSessionDesc> FSessionDescs;
  std::vector<TIdentDesc> FIdentDescs;
  // Holds the memory's id as text; it is not linked to any FECU_Mems entry.
  std::string FECUMemRef;
  std::vector<TDocRefDef> FLayerRef;
};
struct TFlash {
  std::string FID, FShortName, FLongName, FModelVersion, FChoiceSelectedElement;
  TAdminDatas FAdminDatas;
  TCompanyDatas FCompanyDatas;
  std::vector<TECU_MEM> FECU_Mems;                  // "FECUMemList"
  std::vector<TECUMemConnector> FECUMemConnectors;  // "FECUMemConnectorList"
  void LoadData(const TDBJson& AJson);
};
