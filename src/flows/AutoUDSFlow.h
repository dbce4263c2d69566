// Flows and their steps: TUDSStepModule (one step with its five command
// records) and TAutoUDSFlow (the flows of one diagnostic module in one XML flow
// file, and the steps of the flow that is loaded).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "flows/DownloadCMD.h"
#include "flows/StepCommands.h"
#include "flows/Udiagglobaldef.h"
#include "services/ServiceCom.h"
#include "uds/SingleCMD.h"

class TUDSStepModule {
 public:
  std::unique_ptr<std::mutex> serviceLock;
  ENUM_RESULT serviceExeState = ENUM_IDLE;  // guarded by serviceLock
  int32_t udsTypeIndex = -1;
  std::string serviceParaGUID;
  // The step's own copy of the configured service with its parameter values.
  std::unique_ptr<TServiceCom> serviceParameter;
  int32_t FModuleIndex = 0;
  bool FEnabled = true;
  std::string FStepName;
  ECMDType FUICmdType = ENUM_CMD_SINGLE;
  ECMDType FExecuteCMDType = ENUM_CMD_SINGLE;
  TSingleCMD FSingleCommandPara;
  TSeedAndKeyCMD FSeedKeyPara;
  TDownloadCMD FDownloadDataPara;
  TTesterPresentCMD FTesterPresent;
  TRoutineControlCMD FRoutineControl;
  EADDRESSIDTYPE FIDAddressType = ADDR_PHYSIC;
  int32_t FDelayTimeMs = 50;
  int32_t FMaxRetryTimes = 0;
  int32_t FRealErrorTimes = 0;
  std::string FComment = "Comment";
  int32_t FFailHandleId = 0;
  bool FLIN_UserPara = false;
  int32_t FLIN_RequestInterval = 30;
  int32_t FLIN_ResponseInterval = 30;
  int32_t FLIN_ResponseRetryTimes = 2;
  std::string FSystemVarName;

  // Defaults of a new step.
  void IniData(int32_t AStepIndex, int32_t AModuleIndex, int32_t ACmdType);
  void FreeData();
  bool HasServiceParameter() const { return serviceParameter != nullptr; }

  // Takes the configured service's type index and GUID, and a copy of it unless it
  // is a security access or a combined service; none clears both.
  void UpdateServiceParameter(const TServiceCom* AService);
  // For a step taken from the configuration: refreshes the step from the
  // configured service it names (module, udsTypeIndex, GUID). False only when
  // that service is found without a basic definition.
  bool SyncFromConfig();
  void SyncDataFromSingleCommand(TServiceCom* AService);
  void SyncDataFromSingleSeedKeyCommand(TServiceCom* ASeed, TServiceCom* AKey,
                                        const std::string& ADllName, int32_t AFunctionIndex,
                                        int32_t ADllType, bool AKeep);
  void SyncDownloadDataFileCommand(TServiceCom* AService, bool AChanged);

  // The step element's own attributes: those before its command element and
  // those after its service copy, in the order of the flow file.
  static const TFieldTable<TUDSStepModule>& HeadFields();
  static const TFieldTable<TUDSStepModule>& TailFields();

  void SaveData(pugi::xml_document& ADoc, pugi::xml_node AParent, int32_t AStepIndex) const;
  // Throws TFlowLoadError (the cause; the caller adds the step) on a required
  // attribute that is absent, an element of the wrong kind or a data file that
  // cannot be loaded.
  void LoadData(const pugi::xml_node& AParent, int32_t AStepIndex);

  ENUM_RESULT getExeState() const;
  void setExeState(ENUM_RESULT AState);
  void ResetExeState() { setExeState(ENUM_IDLE); }
  std::string FResultNameString() const { return FSystemVarName + "_Result"; }

  // Display texts of the flow editor and the command line.
  std::string FGetStepName() const;
  std::string FRequestString() const;
  std::string FResponseString() const;
  std::string FPropertyString(int32_t ABusType) const;
};

class TAutoUDSFlow {
 public:
  std::string FCurrentFlowNodeName;
  int32_t FFormIndex = 0;
  bool FIsChanged = false;
  bool FEnableCyclicRun = false;
  int32_t FTargetCyclicCounter = 1;
  std::vector<std::unique_ptr<TUDSStepModule>> FUDSSubSteps;
  pugi::xml_document FConfigFile;
  std::mutex SyncObj;
  std::string FNodeDisplayName;

  // The flow file of a diagnostic module, in its configuration directory.
  explicit TAutoUDSFlow(int32_t AModuleIndex);
  // A flow file at an explicit path (the command line); its data files are still
  // those of the module's directory.
  TAutoUDSFlow(int32_t AModuleIndex, const std::string& AFlowFile);
  ~TAutoUDSFlow();

  // Opens (or creates) the flow file. False with the cause in FLastError when the
  // file exists but is not a flow file.
  bool ReLoadConfigFile();
  pugi::xml_node GetUDSFlowNode(const std::string& AName);
  // Loads the steps of a flow. False (and no steps) with a message naming the
  // step and the cause in FLastError when a step cannot be loaded.
  bool LoadFlow(const std::string& AName);
  // Writes the steps into the current flow's element. The file's current flow
  // is only named until LoadFlow, and a flow that failed to load has no steps:
  // while no step was added to either, nothing is written, so its element is
  // not emptied.
  void SyncFlowData();
  bool SaveData();
  void SaveAndFree();
  bool DeleteFlow(const std::string& AName);
  // Refreshes every step from the module's configuration.
  void RefreshFlow();
  bool AddNewSubStep(std::unique_ptr<TUDSStepModule> AStep);
  bool DeleteSubStep(int32_t AIndex);
  void DeleteAllSubSteps() { FUDSSubSteps.clear(); }
  int32_t FServiceCount() const { return static_cast<int32_t>(FUDSSubSteps.size()); }
  // Names of the flows in the file, in file order.
  std::vector<std::string> FlowNames() const;

  const std::string& FileName() const { return FFileName; }
  const std::string& BaseDirectory() const { return FBaseDirectory; }
  std::string FLastError;

 private:
  std::string FUnloadedFlowNodeName;  // the file's current flow until a LoadFlow
  std::string FFileName;
  std::string FBaseDirectory;
};

// The configured service of a module by its service-type index and GUID, or null.
TServiceCom* FindConfiguredService(int32_t AModuleIndex, int32_t AUDSTypeIndex,
                                   const std::string& AGUID);

// The flow file of a module: its configuration directory + "LomDiagnosticFlow.xml".
std::string GetFlowFileName(int32_t AModuleIndex);
// Writes a run state into the module's variable AName (if it exists): "0" idle,
// "1" running, "2" success, "3" failed; other states write nothing.
void WriteFlowResultVar(int32_t AModuleIndex, const std::string& AName, ENUM_RESULT AState);
// Transport block of the module's flow file.
bool LoadTPConfiguration(int32_t AModuleIndex, TUDSParametor& ARecord);
bool SaveTPConfiguration(int32_t AModuleIndex, const TUDSParametor& ARecord);
