// A database service: the body of a configured service whose request and
// responses come from the diagnostic database. Builds the request bytes from
// the values in the module's value store and decodes received bytes into a
// tree of named values, walking structures, tables, multiplexers, end-of-PDU
// and dynamic-length fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/DiagLayerContainer.h"
#include "services/DiagDatabaseHooks.h"

class TServiceCom;

// One request parameter as the editor shows it: its value key and nesting.
struct TDBParamItem {
  std::string FKey;
  TDiagPara* FPara = nullptr;
  int32_t FDepth = 0;
};

class TDBDiagService : public TDBServiceBody {
 public:
  TGeneralReqAndRes* FRequest = nullptr;
  std::vector<TGeneralReqAndRes*> FPosResponses, FNegResponses;

  void iniData1(const std::string& AGUID, TGeneralReqAndRes* ARequest,
                const std::vector<TGeneralReqAndRes*>& APos,
                const std::vector<TGeneralReqAndRes*>& ANeg);
  // Takes identifier, names and links of a synchronised database service.
  void IniFromDiagService(const TDiagService& AService);
  void CopyDataTo(TDBServiceBody& ATarget) const override;
  bool hasResponse() const override { return !FPosResponses.empty() || !FNegResponses.empty(); }

  // Request bytes from the current values (also kept in FDBReqByteArray).
  bool GetRequestDataArray(std::vector<uint8_t>& AData) override;
  // Decodes a request, or a response by its first byte (0x7F: negative).
  bool ParserDataArray(bool AIsRequest, const uint8_t* AData, uint32_t ALength,
                       std::vector<TSignalNode>& ANodes);
  // One item per request parameter (structures before their members).
  void PrepareRequestView(std::vector<TDBParamItem>& AItems);
  void FreeData() override {}
};

// The database body of a configured service, or null for a plain one.
TDBDiagService* DBDiagServiceOf(const TServiceCom& AService);
// Fills a database service from a database service definition: code, name,
// addressing, GUID, request and responses. False without a database body.
bool SyncDiagDBData(TServiceCom& AService, const TDiagService& ADef);

// Walks over parameter lists (see the .cpp for the layout rules).
bool GetParItemsPDUSize(bool AFromText, TDiagParas& AParams, uint32_t& ASize, uint32_t AAvailable,
                        const std::string& AParentKey);
bool GetParStartByteIndex(bool AFromText, TDiagPara& APara, const std::string& AKey,
                          uint32_t AOffset, uint32_t& ABitPos, uint32_t& AByteLength,
                          uint32_t& AStartByte);
uint32_t GetParItemsNum(const TDiagParas& AParams);
TDiagPara* GetParItemsByIndex(TDiagParas& AParams, uint32_t AIndex, uint32_t& ACounter,
                              std::string& AKey);
bool SyncSignalToPDUDataArray(TDiagParas& AParams, const std::string& AParentKey,
                              std::vector<uint8_t>& AData);
bool SyncPDUDataArrayToSignal(TDiagParas& AParams, const uint8_t* AData, uint32_t ALength,
                              std::vector<TSignalNode>& ANodes);
std::string GetPDUDataArrayStr(const std::vector<uint8_t>& AData, bool AWithPrefix);

// Sets a request value through the parameter's own checks (coded type range, text
// table, physical limits, length; a table key also selects its row). False when the
// parameter refuses the value: the store keeps the value it had and AWhy (optional)
// says why in words. The checks' notes on an accepted value are logged as usual.
bool SetDBParamValue(TDiagPara& APara, const std::string& AKey, const std::string& AValue,
                     std::string* AWhy = nullptr);
// The name a parameter is shown with: its long name, else its short name.
const std::string& DBParamName(const TDiagPara& APara);

// Value key of a parameter under its parent's key.
std::string DBParamKey(const TDiagPara& APara, const std::string& AParentKey);
// Key of item AIndex of a repeated field (item 0 uses the field's own key).
std::string DBItemKey(const std::string& AKey, uint32_t AIndex);
