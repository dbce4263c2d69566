/*
 * Loads one plug-in package with dlopen, resolves its five entry points, copies its description
 * and registers its windows. StartMiniProgram then fills the configuration block with host
 * callbacks whose object is the HostServices. It collects the announced abilities into an
 * AbilityTable and the API document into FunctionDocs, passing the PluginHost itself as the
 * callback object and rejecting malformed announcements. Unload runs the reverse steps in order:
 * finalize, unregister windows, dlclose. Load must come first, a second Load fails until Unload,
 * and RenderApiMarkdown turns the collected documents into Markdown.
 */
#include "lomhost/PluginHost.h"

#include <dlfcn.h>

#include <cstring>
#include <exception>
#include <sstream>

#include "host/CanFrame.h"

namespace lomhost {

namespace {

// Building a std::string from a null pointer is undefined, so every text that comes from the
// plug-in passes through here and a null becomes "".
std::string Text(const char* s) {
  return s != nullptr ? s : "";
}

// Record sizes this host implements, by the names a package announces them under.
const std::map<std::string, intptr_t>& HostStructSizes() {
  // Built once, on first use. The CAN record sizes come from the host's own types, so a plug-in
  // announcing struct_size_tcan as 24 passes only if sizeof(TLIBCAN) is 24 in this build.
  static const std::map<std::string, intptr_t> sizes{
      {"struct_size_app", sizeof(TLomhostConfiguration)},
      {"struct_size_tcan", sizeof(TLIBCAN)},
      {"struct_size_tcanfd", sizeof(TLIBCANFD)},
      {"struct_size_tlin", LOM_STRUCT_SIZE_TLIN},
      {"struct_size_TMPVarInt", LOM_STRUCT_SIZE_MPVAR},
      {"struct_size_TMPVarDouble", LOM_STRUCT_SIZE_MPVAR},
      {"struct_size_TMPVarString", LOM_STRUCT_SIZE_MPVAR},
      {"struct_size_TMPVarCAN", LOM_STRUCT_SIZE_MPVAR},
      {"struct_size_TMPVarCANFD", LOM_STRUCT_SIZE_MPVAR},
      {"struct_size_TMPVarLIN", LOM_STRUCT_SIZE_MPVAR},
      {"struct_size_TLIBLomMapping", LOM_STRUCT_SIZE_LOM_MAPPING},
      {"struct_size_TLIBSystemVarDef", LOM_STRUCT_SIZE_SYSTEM_VAR_DEF},
  };
  return sizes;
}

// Host functions of the three records; the host object is the HostServices.
HostServices& Services(void* obj) {
  // Valid only because FillConfiguration puts &services_ into the FObj of every record.
  return *static_cast<HostServices*>(obj);
}

int32_t LOMPLUGIN_STDCALL AppLog(void* obj, const char* text, int32_t level) {
  // A null text gives 1, which under the record contract means not done.
  if (text == nullptr) return 1;
  Services(obj).Log(text, level);
  return 0;
}

int32_t LOMPLUGIN_STDCALL AppGetTimeUs(void* obj, int64_t* timeUs) {
  // The time is TickCountMs scaled by 1000, so it has only millisecond resolution: 1234 ms reads
  // as 1234000 us.
  if (timeUs == nullptr) return 1;
  *timeUs = static_cast<int64_t>(Services(obj).TickCountMs() * 1000);
  return 0;
}

int32_t LOMPLUGIN_STDCALL ComTransmitCAN(void* obj, const TLIBCAN* msg) {
  TAppManager* app = Services(obj).AppManager();
  // Gives 0 only when all three hold. Short-circuiting means TransmitCANAsync is never reached
  // with a null msg or a missing app manager.
  return msg != nullptr && app != nullptr && app->TransmitCANAsync(*msg) ? 0 : 1;
}

int32_t LOMPLUGIN_STDCALL ComTransmitCANFD(void* obj, const TLIBCANFD* msg) {
  TAppManager* app = Services(obj).AppManager();
  return msg != nullptr && app != nullptr && app->TransmitCANFDAsync(*msg) ? 0 : 1;
}

int32_t LOMPLUGIN_STDCALL TestLog(void* obj, const char* text, int32_t level) {
  if (text == nullptr) return 1;
  // Test lines share the host log and differ only by prefix: "step passed" is logged as "[test]
  // step passed".
  Services(obj).Log(std::string("[test] ") + text, level);
  return 0;
}

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn, const std::string& path, std::string* error) {
  // On a missing symbol, fn is left untouched and the error names that symbol. POSIX requires the
  // void* from dlsym to convert to a function pointer.
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    if (error != nullptr) *error = "plug-in '" + path + "' does not export '" + name + "'";
    return false;
  }
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// A '|' would split a Markdown table cell and a newline would end the row, so "a|b\nc" becomes
// "a\|b c".
std::string CellText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string AbilityTable::Add(const std::string& group, const std::string& kind,
                              const std::string& name, intptr_t value, const std::string& text) {
  // Returns "" to accept and the reason to refuse. For the version check the version text travels
  // in name; for the struct_size check, name is the record and value its size in bytes.
  if (group == "check_mp_internal") {
    if (kind == "version") {
      if (name != LOM_MP_INTERFACE_VERSION) {
        return "the plug-in was built for host interface " + name + ", this host implements " +
               LOM_MP_INTERFACE_VERSION;
      }
      return {};
    }
    if (kind == "struct_size") {
      auto it = HostStructSizes().find(name);
      if (it == HostStructSizes().end())
        return "the plug-in checks an unknown record '" + name + "'";
      if (it->second != value) {
        return "the plug-in was built for other host records: " + name + " is " +
               std::to_string(value) + " bytes in the plug-in, " + std::to_string(it->second) +
               " in this host";
      }
      return {};
    }
    return "unknown internal check '" + kind + "'";
  }
  // Only a nonzero address is required, and a later step_function replaces an earlier one.
  if (group == "step_function") {
    if (value == 0) return "step function without code address";
    step_ = value;
    return {};
  }
  // kind carries the script function's name, and duplicates are refused.
  if (group == "on_custom_callback") {
    if (kind.empty()) return "script function without a name";
    if (value == 0) return "script function '" + kind + "' without code address";
    if (byName_.count(kind) != 0) return "script function '" + kind + "' announced twice";
    // byName_ stores an index rather than a pointer, so it stays valid when push_back reallocates
    // functions_. The size taken before push_back is the new element's position.
    byName_.emplace(kind, functions_.size());
    functions_.push_back({kind, name, text, value});
    return {};
  }
  return "unknown ability group '" + group + "'";
}

const ScriptFunction* AbilityTable::Find(const std::string& name) const {
  auto it = byName_.find(name);
  // The pointer is into functions_, so a later Add may invalidate it.
  return it == byName_.end() ? nullptr : &functions_[it->second];
}

// ---------------------------------------------------------------------------

PluginHost::PluginHost(HostServices& services) : services_(services) {}

PluginHost::~PluginHost() {
  // Unloading here runs finalize and dlclose when the host is destroyed.
  Unload();
}

bool PluginHost::Load(const std::string& path, std::string* error) {
  if (handle_ != nullptr) {
    SetError(error, "a plug-in is already loaded from '" + path_ + "'");
    return false;
  }
  // RTLD_NOW binds every symbol the package needs at load time, so an unresolved one fails here
  // rather than on a later call. RTLD_LOCAL keeps the package's symbols from satisfying libraries
  // loaded afterwards.
  int flags = RTLD_NOW | RTLD_LOCAL;
#ifdef LOMHOST_KEEP_PLUGIN_MAPPED
  // Sanitizer builds keep the package's code and data mapped after unloading, so
  // that what its statics still hold is not taken for a leak and reports that
  // reach into it can name its functions.
  flags |= RTLD_NODELETE;
#endif
  void* handle = dlopen(path.c_str(), flags);
  if (handle == nullptr) {
    const char* why = dlerror();
    SetError(error, "cannot load plug-in '" + path + "': " + Text(why));
    return false;
  }
  // handle_ is set before resolving so that the Unload calls on the failure paths dlclose the
  // library. At this point started_ and formsRegistered_ are false, so Unload only closes it.
  handle_ = handle;
  path_ = path;
  // The && chain stops at the first missing entry point, so the error names that one.
  const bool resolved = Resolve(handle, "GetLomPluginInfo", getInfo_, path, error) &&
                        Resolve(handle, "initialize_miniprogram", initialize_, path, error) &&
                        Resolve(handle, "finalize_miniprogram", finalize_, path, error) &&
                        Resolve(handle, "retrieve_mp_abilities", retrieveAbilities_, path, error) &&
                        Resolve(handle, "write_api_document", writeApiDocument_, path, error);
  if (!resolved) {
    Unload();
    return false;
  }
  const TLomPluginInfo* info = getInfo_();
  if (info == nullptr) {
    SetError(error, "plug-in '" + path + "' returned no description");
    Unload();
    return false;
  }
  if (info->FKind != LOM_PLUGIN_KIND_PACKAGE) {
    SetError(error, "plug-in '" + path + "' is of kind " + std::to_string(info->FKind) +
                        ", this host loads packages (kind 1)");
    Unload();
    return false;
  }
  // Clears whatever an earlier load left. Texts are copied because the package's strings disappear
  // at dlclose.
  description_ = {};
  description_.kind = info->FKind;
  description_.name = Text(info->FName);
  description_.description = Text(info->FDescription);
  description_.version = Text(info->FVersion);
  description_.fileVersion = Text(info->FFileVersion);
  // All LOM_PLUGIN_FORM_COUNT slots are copied, including unused ones whose null texts become "".
  for (const TPluginFormInfo& f : info->FForms) {
    description_.forms.push_back({Text(f.FClassName), Text(f.FCategory), Text(f.FPackageFile),
                                  Text(f.FCaption), f.FReserved});
  }
  description_.reserved = info->FReserved;
  description_.reservedText = Text(info->FReservedText);
  // A null FRegisterForms counts as a refusal. formsRegistered_ becomes true only after success,
  // so Unload never unregisters windows that were not registered.
  if (info->FRegisterForms == nullptr || !info->FRegisterForms()) {
    SetError(error, "plug-in '" + path + "' could not register its windows with the form manager");
    Unload();
    return false;
  }
  formsRegistered_ = true;
  unregisterForms_ = info->FUnregisterForms;
  return true;
}

void PluginHost::FillConfiguration() {
  // Zeroing all LOM_CONFIGURATION_SIZE bytes leaves every reserved function slot null for packages
  // that look for later host functions.
  configuration_ = {};
  configuration_.FApp.FObj = &services_;
  configuration_.FApp.FLog = &AppLog;
  configuration_.FApp.FGetTimeUs = &AppGetTimeUs;
  configuration_.FCOM.FObj = &services_;
  configuration_.FCOM.FTransmitCANAsync = &ComTransmitCAN;
  configuration_.FCOM.FTransmitCANFDAsync = &ComTransmitCANFD;
  configuration_.FTest.FObj = &services_;
  configuration_.FTest.FLog = &TestLog;
}

bool PluginHost::StartMiniProgram(std::string* error) {
  if (handle_ == nullptr) {
    SetError(error, "no plug-in loaded");
    return false;
  }
  if (started_) {
    SetError(error, "the mini program of '" + path_ + "' is already running");
    return false;
  }
  FillConfiguration();
  // If initialize fails, started_ stays false, so Unload does not call finalize for a program that
  // never started.
  const int32_t init = initialize_(&configuration_);
  if (init != 0) {
    SetError(error, "plug-in '" + path_ + "' failed to start as mini program (result " +
                        std::to_string(init) + ")");
    return false;
  }
  // Set before the checks below, so a refused ability or a broken document still leaves the
  // program running; the caller stops it with Unload.
  started_ = true;

  abilities_ = {};
  abilityError_.clear();
  // this becomes the object handed back to OnAbility. A nonzero result without a recorded refusal
  // gets a generic message.
  if (retrieveAbilities_(this, &OnAbility) != 0) {
    SetError(error, "plug-in '" + path_ + "' refused: " +
                        (abilityError_.empty() ? std::string("announcing its abilities failed")
                                               : abilityError_));
    return false;
  }

  docs_.clear();
  docError_.clear();
  writeApiDocument_(this, &OnFunctionDoc, &OnParameterDoc);
  // A reason already recorded by OnParameterDoc takes priority. Otherwise the first mismatch wins:
  // a function that announces 3 parameters but documents 2 gives "documents 2 of 3 parameters".
  for (const FunctionDoc& d : docs_) {
    if (docError_.empty() && static_cast<int32_t>(d.parameters.size()) != d.parameterCount) {
      docError_ = "function '" + d.name + "' documents " + std::to_string(d.parameters.size()) +
                  " of " + std::to_string(d.parameterCount) + " parameters";
    }
  }
  if (!docError_.empty()) {
    SetError(error, "plug-in '" + path_ + "' wrote a broken API document: " + docError_);
    return false;
  }
  return true;
}

// Order matters: finalize and the unregister callback live in the library, so both must run before
// dlclose unmaps it.
void PluginHost::Unload() {
  if (handle_ == nullptr) return;
  if (started_) {
    finalize_();
    started_ = false;
  }
  if (formsRegistered_ && unregisterForms_ != nullptr) unregisterForms_();
  formsRegistered_ = false;
  unregisterForms_ = nullptr;
  dlclose(handle_);
  // Nulling the handle re-arms the handle_ == nullptr checks in Load, Unload and StartMiniProgram.
  handle_ = nullptr;
  getInfo_ = nullptr;
  initialize_ = nullptr;
  finalize_ = nullptr;
  retrieveAbilities_ = nullptr;
  writeApiDocument_ = nullptr;
}

// Static and stdcall to match TLomRegisterAbility. Returning false refuses the ability, and
// abilityError_ keeps only the first reason.
bool LOMPLUGIN_STDCALL PluginHost::OnAbility(void* obj, const char* group, const char* kind,
                                             const char* name, intptr_t value, const char* text) {
  auto* self = static_cast<PluginHost*>(obj);
  const std::string refused =
      self->abilities_.Add(Text(group), Text(kind), Text(name), value, Text(text));
  if (refused.empty()) return true;
  if (self->abilityError_.empty()) self->abilityError_ = refused;
  return false;
}

void LOMPLUGIN_STDCALL PluginHost::OnFunctionDoc(void* obj, const char* name, const char* package,
                                                 const char* description, const char* example,
                                                 int32_t paraCount) {
  auto* self = static_cast<PluginHost*>(obj);
  // Each function documented opens a new entry, and the OnParameterDoc calls that follow fill its
  // parameters.
  self->docs_.push_back(
      {Text(name), Text(package), Text(description), Text(example), paraCount, {}});
}

void LOMPLUGIN_STDCALL PluginHost::OnParameterDoc(void* obj, int32_t index, const char* function,
                                                  const char* name, int32_t isConst,
                                                  const char* type, const char* description) {
  auto* self = static_cast<PluginHost*>(obj);
  // After the first error, every later parameter is ignored.
  if (!self->docError_.empty()) return;
  // A parameter must name the most recently documented function and arrive in index order 0, 1, 2
  // and so on. Sending index 1 of f first gives "parameter 1 of 'f' documented out of order".
  if (self->docs_.empty() || self->docs_.back().name != Text(function)) {
    self->docError_ = "parameter '" + Text(name) + "' of '" + Text(function) +
                      "' documented outside its function";
    return;
  }
  FunctionDoc& doc = self->docs_.back();
  if (index != static_cast<int32_t>(doc.parameters.size())) {
    self->docError_ =
        "parameter " + std::to_string(index) + " of '" + doc.name + "' documented out of order";
    return;
  }
  doc.parameters.push_back({index, Text(name), Text(type), Text(description), isConst != 0});
}

// ---------------------------------------------------------------------------

std::string RenderApiMarkdown(const std::vector<FunctionDoc>& docs, const AbilityTable& abilities) {
  std::ostringstream out;
  // The title comes from the first function's package, or "Plug-in" when nothing was documented.
  const std::string package = docs.empty() ? std::string("Plug-in") : docs.front().package;
  out << "# " << package << " script API\n\n";
  out << docs.size() << " functions. Each returns 0 on success or a result code.\n";
  // Only documented functions appear; an announced function without documentation is left out.
  for (const FunctionDoc& d : docs) {
    out << "\n## " << d.name << "\n\n";
    out << d.description << "\n\n";
    // The signature text comes from the matching on_custom_callback announcement, looked up by
    // function name.
    const ScriptFunction* announced = abilities.Find(d.name);
    if (announced != nullptr) {
      out << "Signature: `s32 " << d.package << "." << d.name << "(" << announced->signature
          << ")`\n\n";
    } else {
      out << "Signature: not announced by the plug-in\n\n";
    }
    if (d.parameters.empty()) {
      out << "No parameters.\n\n";
    } else {
      out << "| # | Parameter | Type | Const | Description |\n";
      out << "|---|---|---|---|---|\n";
      for (const ParameterDoc& p : d.parameters) {
        out << "| " << p.index << " | " << CellText(p.name) << " | " << CellText(p.type) << " | "
            << (p.isConst ? "yes" : "no") << " | " << CellText(p.description) << " |\n";
      }
      out << "\n";
    }
    // The example is written into the fenced block verbatim, without escaping.
    out << "Example:\n\n```c\n" << d.example << "\n```\n";
  }
  return out.str();
}

}  // namespace lomhost
