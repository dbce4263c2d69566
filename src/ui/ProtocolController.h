// The logic of the protocol page of a diagnostic module, without any widget: the
// transport grid (rows by bus, each value checked and stored into the module's
// transport record), the service-timing grid, the twelve system variables through
// which scripts change the transport of a running module, and the module's entry in
// the transport-identifier registry that keeps two modules off the same identifiers.
//
// Threads: the host's main loop (variable changes arrive there).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/FieldTable.h"
#include "host/SystemVar.h"

class TDiagDatabaseBody;
class TModuleController;
struct T_TP_Para;
struct T_Service_Para;

// Sets the field AKey of ARecord from what the user typed. "" when the value
// was taken; else the message to show: the field's own refusal, or the key with
// the cause. A refused value leaves the record as it was.
template <typename R>
std::string EditField(const TFieldTable<R>& ATable, R& ARecord, const std::string& AKey,
                      const std::string& AText) {
  const TField<R>* f = ATable.Find(AKey);
  if (f == nullptr) return "No such parameter: " + AKey;
  const TFieldCheck c = f->SetText(ARecord, AText);
  if (c.Ok()) return {};
  return f->FRefusal.empty() ? AKey + " " + c.FCause : f->FRefusal;
}

// One row of a name / value / comment grid and the editor its value takes.
struct TPropertyRow {
  enum TEditor { edText, edChoice, edCheck };
  std::string FName;
  std::string FValue;
  std::string FComment;
  TEditor FEditor = edText;
  std::vector<std::string> FChoices;  // of a choice
};

// A signed decimal number that fits 32 bits, the whole text and nothing else.
bool ParseSigned32(const std::string& AText, int32_t& AValue);

// What became of an edit: accepted, or refused with the message the user sees (also
// logged at level 1).
struct TEditResult {
  bool FAccepted = false;
  std::string FMessage;
  explicit operator bool() const { return FAccepted; }
};

class TTPProtocolController {
 public:
  static constexpr int32_t kChannelCount = 32;
  static const char* const kBusNames[4];
  static const char* const kFdDlcNames[8];

  // The module must be loaded; the controller registers the module's transport
  // identifiers and, with ARegisterVars, the page's system variables.
  explicit TTPProtocolController(TModuleController& AModule, bool ARegisterVars = true);
  ~TTPProtocolController();
  TTPProtocolController(const TTPProtocolController&) = delete;
  TTPProtocolController& operator=(const TTPProtocolController&) = delete;

  // The rows of the configured bus, with their values as the grid shows them.
  std::vector<TPropertyRow> Rows() const;
  // The user typed or chose AText in the row named ARow.
  TEditResult SetValue(const std::string& ARow, const std::string& AText);
  // Called when the rows changed from outside an edit (a variable, a bus change).
  void SetRowsChanged(std::function<void()> AEvent) { FRowsChanged = std::move(AEvent); }

  // "0x%x" of an identifier; "7E0" and "0x7E0" are both read as hexadecimal.
  static bool ParseHex(const std::string& AText, uint32_t& AValue);
  // The registry's text of an identifier: its hexadecimal value, "x" for extended.
  static std::string IdText(uint32_t AId, const std::string& AType);

  void RegisterVars();
  void UnregisterVars();

 private:
  TEditResult Refuse(const std::string& AMessage);
  TEditResult Accept();
  TEditResult SetCanRow(const std::string& ARow, const std::string& AText);
  TEditResult SetLinRow(const std::string& ARow, const std::string& AText);
  TEditResult SetEthernetRow(const std::string& ARow, const std::string& AText);
  // An edit of a field whose table check and message suffice.
  TEditResult SetField(T_TP_Para& ATp, const char* AKey, const std::string& AText);
  TEditResult SetChannel(const std::string& AText);
  // Another module on the same bus and channel uses the identifier AKind of ATp
  // (idPhysical: the request or the response identifier).
  enum TIdKind { idRequest, idResponse, idFunctional, idPhysical };
  bool Duplicate(const T_TP_Para& ATp, TIdKind AKind) const;
  void RegisterIds() const;
  void OnVarChanged(TSystemVar* AVar);
  int64_t ConfiguredValue(size_t AIndex) const;
  void SyncVar(size_t AIndex);
  void SyncVars();
  T_TP_Para& Tp() const;

  TModuleController& FModule;
  std::array<std::shared_ptr<TSystemVar>, 12> FVars;
  bool FVarsRegistered = false;
  std::function<void()> FRowsChanged;
};

class TServiceProtocolController {
 public:
  explicit TServiceProtocolController(TModuleController& AModule) : FModule(AModule) {}
  std::vector<TPropertyRow> Rows() const;
  TEditResult SetValue(const std::string& ARow, const std::string& AText);

 private:
  T_Service_Para& Sp() const;
  TModuleController& FModule;
};

// The database bar of a database module: opens an ODX / PDX file (converted and
// cached off the main thread), lists its variants in variant order, and loads a
// chosen variant into the module's services and transport parameters.
class TDatabaseController {
 public:
  static constexpr const char* kFileFilter = "PdxOdxFile|*.pdx;*.odx";

  explicit TDatabaseController(TModuleController& AModule);
  // Waits for a conversion still running.
  ~TDatabaseController();
  TDatabaseController(const TDatabaseController&) = delete;
  TDatabaseController& operator=(const TDatabaseController&) = delete;

  // Starts loading APath on a worker thread; ADone(loaded) follows on the main loop
  // after the toast "Pdx/Odx file loaded" or "Pdx/Odx file load failed". False
  // (nothing started) while a load runs.
  bool Load(const std::string& APath, std::function<void(bool)> ADone);
  bool Busy() const;
  // The loaded database's variants, base variants first.
  std::vector<std::string> Variants() const;
  // The variant the module uses, -1 when none.
  int32_t SelectedVariant() const;
  // Loads variant AIndex into the module and pushes the transport parameters; false
  // (logged) for an unknown variant or while a load runs.
  bool SelectVariant(int32_t AIndex);

 private:
  TModuleController& FModule;
  mutable std::mutex FLock;
  bool FBusy = false;  // guarded by FLock
  std::thread FWorker;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);  // main loop only
};
