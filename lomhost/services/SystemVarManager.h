// The host's system-variable manager. Variables live in one table keyed by
// complete name; each change of a variable is posted to the main loop, which
// calls the handlers registered for that name at that time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/MainLoop.h"
#include "host/SystemVar.h"

namespace lomhost {

class SystemVarManager final : public TSystemVarManager {
 public:
  explicit SystemVarManager(TMainLoop& ALoop);
  ~SystemVarManager() override;

  bool AddInternalVar(const std::shared_ptr<TSystemVar>& AVar) override;
  std::shared_ptr<TSystemVar> FindVar(const std::string& ACompleteName) override;
  bool DeleteVar(const std::string& ACompleteName) override;
  std::vector<std::shared_ptr<TSystemVar>> Vars(const std::string& ACategory = {}) override;
  bool RegisterChangeEvent(const std::string& ACompleteName,
                           TSystemVarChangeEvent AHandler) override;
  bool UnregisterChangeEvent(const std::string& ACompleteName,
                             TSystemVarChangeEvent AHandler) override;

  // A write from outside the plug-in (a user, a script, the command line): the
  // text is parsed by the variable's type; refused for a read-only or missing
  // variable and for text outside the limits, with the reason in AError.
  bool WriteText(const std::string& ACompleteName, const std::string& AText, std::string* AError);
  // Changes that could not be queued to the main loop (queue full or stopped).
  uint64_t DroppedEvents() const;

 private:
  struct Shared;
  class Sink;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Sink> sink_;
  TMainLoop& loop_;
};

}  // namespace lomhost
