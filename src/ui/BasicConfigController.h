// The logic of the basic diagnostic configuration page of a plain module, without
// any widget: the service tree's commands (add with the type's default name and
// parameters, delete, rename, byte orders, system variables, automatic keys), the
// checks of the formula and value-table editors, the combined download's data
// file and block switches, and the fields of the service-parameter panel with the
// message that names each refused value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/Parameters.h"
#include "ui/ProtocolController.h"

class T_UDS_Basic_Class;
class TModuleController;
class TServiceCom;

class TBasicConfigController {
 public:
  // The fields of the service-parameter panel that take numbers or hex text.
  enum TParaField {
    pfP2Timeout,        // the LIN request interval on LIN
    pfP2Extended,       // the LIN response interval on LIN
    pfLinRetryTimes,
    pfS3ClientTime,
    pfS3ServerTime,
    pfActivationTime,   // DoIP routing activation delay
    pfManualTesterPresent,
  };
  static constexpr const char* kRunFromConsoleHint =
      "Please switch to console form if want to execute the service";
  static constexpr const char* kDataFileExtension = ".LOMBINARY";

  explicit TBasicConfigController(TModuleController& AModule) : FModule(AModule) {}

  // ---- Service tree ----
  // A new service of AType: the type's name (numbered when the type has services
  // already; a fresh unique suffix when that name is taken) with the type's
  // default code and parameters, appended to the type. Null without a module.
  TServiceCom* AddService(T_UDS_Basic_Class& AType);
  // Frees the service with its system variables and takes it out of its type.
  bool DeleteService(TServiceCom& AService);
  // Refused (level 2) with "Service Name:NAME is existing" when another service of
  // the same type has the name.
  TEditResult RenameService(TServiceCom& AService, const std::string& AName);
  void SetByteOrder(TServiceCom& AService, bool ARequest, TBYTEORDER AOrder);
  // Refused with "Editing is prohibited when connected" while the buses run.
  TEditResult RegisterSystemVars(TServiceCom& AService, bool ARegister);
  void SetGenerateKeyAutomatically(TServiceCom& AService, bool AOn);

  // ---- A service's parameters ----
  // The identifier, request and response parameters of a service as grid rows
  // (value, and type with bits as comment); identifier parts that take a
  // sub-function offer the type's sub-functions as "0x%.2x".
  std::vector<TPropertyRow> IdentifierRows(TServiceCom& AService) const;
  std::vector<TPropertyRow> ParameterRows(TServiceCom& AService, bool ARequest) const;
  // An identifier part: hexadecimal ("0x" optional) within its bytes, else
  // "<name> is invalid".
  TEditResult SetIdentifierValue(TServiceCom& AService, const std::string& AName,
                                 const std::string& AText);
  // A request or response parameter's value, checked against its type and length
  // ("<name> is invalid" when it does not fit).
  TEditResult SetParameterValue(TServiceCom& AService, bool ARequest, const std::string& AName,
                                const std::string& AText);

  // The request (ARequest) or response parameter in row ARow of its grid; null outside.
  TParameters* Parameter(TServiceCom& AService, bool ARequest, int32_t ARow) const;
  // The formula of a parameter: factor and offset as numbers ("Factor is invalid",
  // "Offset is invalid"), the denominator as SetDenominator takes it.
  TEditResult SetFormula(TParameters& AParameter, const std::string& AFactor,
                         const std::string& AOffset, const std::string& ADenominator);
  // Replaces a parameter's value table (rows of name, lower and upper value); nothing
  // changes when a bound is not an integer.
  TEditResult SetValueTable(TParameters& AParameter,
                            const std::vector<std::vector<std::string>>& ARows);

  // ---- Parameter editors ----
  // A denominator of 0 becomes 1, with "Denominator should not set to 0, reset to 1".
  TEditResult SetDenominator(TParameters& AParameter, double ADenominator);
  // A value of a value table: an integer, else "<text> is not valid integer".
  TEditResult SetValueTableBound(TValueTableRow& ARow, bool ALower, const std::string& AText);

  // ---- Combined download ----
  // Only converted data files (".LOMBINARY") load; "Load data file success" or
  // "Load data file failed". An empty name clears the file ("Delete data file success").
  TEditResult LoadDataFile(TServiceCom& AService, const std::string& AFile);
  // The signature (ASignature) or CRC file of a combined download: its hex
  // bytes go to the service and its "SigArrayEx_" / "CRCArrayEx_" variable. An
  // empty path removes it; a file that cannot be read or holds no byte is
  // refused and the service keeps what it had.
  TEditResult LoadFigureFile(TServiceCom& AService, bool ASignature, const std::string& AFile);
  // The enable switch of every block, in block order.
  bool SetBlockEnables(TServiceCom& AService, const std::vector<bool>& AEnabled);

  // ---- Service-parameter panel ----
  TEditResult SetServicePara(TParaField AField, const std::string& AText);

 private:
  TEditResult Refuse(const std::string& AMessage, int32_t ALevel = 1);
  void Modified();
  TModuleController& FModule;
};
