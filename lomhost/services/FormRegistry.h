// The host's registry of window classes and of the open windows: the plug-in
// registers its windows by class name, short name and factory when it is loaded
// and removes them when unloaded; the host registers its own windows the same
// way. Open windows are kept per class and instance. Placing a window on the
// screen is left to the window frame (the desktop host's main window); without
// a frame windows are made and driven but not shown.
//
// Open windows are created, closed and called on the host's main thread. A
// window may close itself (or another) from inside any of its callbacks: the
// registry never calls a form while holding its lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/FormManager.h"

namespace lomhost {

class FormRegistry final : public TFormManager {
 public:
  struct Entry {
    std::string className;
    std::string shortName;
    std::string caption;  // shown in the host's menus; the short name when empty
    TLomFormFactory factory;
  };
  struct OpenForm {
    std::string className;
    std::string shortName;
    int instance = 0;
    TLomForm* form = nullptr;
  };
  // Shows and hides windows; the desktop host's main window implements it.
  class Frame {
   public:
    virtual ~Frame() = default;
    // The form has been made; put its widget into a frame named after the
    // class's short name and the instance.
    virtual void ShowForm(const OpenForm& AForm) = 0;
    // The form is about to be destroyed: take its widget out of the frame.
    virtual void RemoveForm(const OpenForm& AForm) = 0;
    virtual bool RaiseForm(const OpenForm& AForm) = 0;
  };
  // Makes a window for a class registered without a factory.
  using FallbackFactory = std::function<std::unique_ptr<TLomForm>(const Entry&, int)>;

  FormRegistry() = default;
  ~FormRegistry() override;

  using TFormManager::RegisterFormClass;
  // Refuses an empty class name and a class or short name already registered.
  bool RegisterFormClass(const std::string& AClassName, const std::string& AShortName,
                         TLomFormFactory AFactory) override;
  // Refuses a class that is not registered; open windows of the class are closed.
  bool UnregisterFormClass(const std::string& AClassName) override;
  TLomForm* CreateForm(const std::string& AClassName, int AInstance) override;
  TLomForm* FindForm(const std::string& AClassName, int AInstance) override;
  bool CloseForm(TLomForm* AForm) override;
  bool BringToFront(TLomForm* AForm) override;

  // Registered classes in registration order.
  std::vector<Entry> Classes() const;
  std::optional<std::string> ShortName(const std::string& className) const;
  // The caption the host shows for a class (set from the plug-in's description).
  bool SetCaption(const std::string& AClassName, const std::string& ACaption);

  void SetFrame(Frame* AFrame);
  void SetFallbackFactory(FallbackFactory AFactory);

  // Open windows in the order they were opened.
  std::vector<OpenForm> OpenForms() const;
  std::optional<OpenForm> Describe(const TLomForm* AForm) const;
  // Closes every open window, the last opened first.
  void CloseAll();
  // Calls OnApplicationConnected on every open window.
  void BroadcastConnected(bool AConnected);

 private:
  struct Open {
    OpenForm info;
    std::unique_ptr<TLomForm> form;
  };

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Open> open_;
  Frame* frame_ = nullptr;
  FallbackFactory fallback_;
};

}  // namespace lomhost
