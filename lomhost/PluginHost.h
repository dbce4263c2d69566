// Loads a plug-in package and runs it as a mini program: resolves the five
// entry points, reads the description and registers its windows, hands over
// the host's script-service records, collects the announced abilities (checking
// that the package was built for this host's records) and the script API
// documentation, and undoes it all in reverse order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fennick/lomplugin.h"
#include "lomhost/services/LomHostServices.h"

namespace lomhost {

struct PluginForm {
  std::string className;
  std::string category;
  std::string packageFile;
  std::string caption;
  int32_t reserved = 0;
};

struct PluginDescription {
  int32_t kind = 0;
  std::string name;
  std::string description;
  std::string version;
  std::string fileVersion;
  std::vector<PluginForm> forms;
  int32_t reserved = 0;
  std::string reservedText;
};

struct ScriptFunction {
  std::string name;
  std::string signature;
  std::string description;
  intptr_t address = 0;
};

struct ParameterDoc {
  int32_t index = 0;
  std::string name;
  std::string type;
  std::string description;
  bool isConst = false;
};

struct FunctionDoc {
  std::string name;
  std::string package;
  std::string description;
  std::string example;
  int32_t parameterCount = 0;
  std::vector<ParameterDoc> parameters;
};

// The abilities a package announced, checked one by one against this host.
class AbilityTable {
 public:
  // Empty when the entry is accepted, else why it is refused. The package's
  // interface version and record sizes must be this host's; script functions
  // need a name, a code address and a name not announced before.
  std::string Add(const std::string& group, const std::string& kind, const std::string& name,
                  intptr_t value, const std::string& text);

  // Script functions in announcement order.
  const std::vector<ScriptFunction>& Functions() const { return functions_; }
  const ScriptFunction* Find(const std::string& name) const;
  intptr_t StepFunction() const { return step_; }

 private:
  std::vector<ScriptFunction> functions_;
  std::map<std::string, size_t> byName_;
  intptr_t step_ = 0;
};

class PluginHost {
 public:
  // The services must be the ones the process hands out as lomhost_get_services().
  explicit PluginHost(HostServices& services);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Loads the package, reads its description and registers its windows.
  bool Load(const std::string& path, std::string* error);
  // Starts the mini program, takes its abilities and its API documentation.
  bool StartMiniProgram(std::string* error);
  // Finalizes the mini program, unregisters the windows and unloads the package.
  void Unload();

  const std::string& Path() const { return path_; }
  const PluginDescription& Description() const { return description_; }
  const AbilityTable& Abilities() const { return abilities_; }
  const std::vector<FunctionDoc>& ApiDocs() const { return docs_; }

 private:
  static bool LOMPLUGIN_STDCALL OnAbility(void* obj, const char* group, const char* kind,
                                          const char* name, intptr_t value, const char* text);
  static void LOMPLUGIN_STDCALL OnFunctionDoc(void* obj, const char* name, const char* package,
                                              const char* description, const char* example,
                                              int32_t paraCount);
  static void LOMPLUGIN_STDCALL OnParameterDoc(void* obj, int32_t index, const char* function,
                                               const char* name, int32_t isConst, const char* type,
                                               const char* description);
  void FillConfiguration();

  HostServices& services_;
  std::string path_;
  void* handle_ = nullptr;
  TGetLomPluginInfoFn getInfo_ = nullptr;
  TInitializeMiniprogramFn initialize_ = nullptr;
  TFinalizeMiniprogramFn finalize_ = nullptr;
  TRetrieveMpAbilitiesFn retrieveAbilities_ = nullptr;
  TWriteApiDocumentFn writeApiDocument_ = nullptr;
  TLomFormsProc unregisterForms_ = nullptr;
  bool formsRegistered_ = false;
  bool started_ = false;

  PluginDescription description_;
  TLomhostConfiguration configuration_{};
  AbilityTable abilities_;
  std::string abilityError_;
  std::vector<FunctionDoc> docs_;
  std::string docError_;
};

// The API documentation as Markdown: one section per function with its
// description, signature, parameter table and example.
std::string RenderApiMarkdown(const std::vector<FunctionDoc>& docs, const AbilityTable& abilities);

}  // namespace lomhost
