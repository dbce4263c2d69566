// The host's form manager as the plug-in sees it: window classes are made known
// by class name together with the short name the host shows for them, and a
// factory that makes one window of the class, so that the host (or the plug-in
// itself) can later create a window of the class by name and instance.
//
// The contract is free of any widget library: a form hands the host an opaque
// QWidget pointer, which only the host's window frame dereferences.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class TCustomIniFile;

// One window made by a form factory. The host calls, in this order:
// OnInitializationUI once the window sits in its frame, LoadIni when a project
// is opened (or right after creation with an empty section), OnApplicationConnected
// with the current state and on every change, SaveIni when the project is saved,
// and OnFinalizationUI before the window is destroyed.
class TLomForm {
 public:
  virtual ~TLomForm() = default;
  // The widget the host puts into its frame; the form keeps owning it unless the
  // host frame takes it (a QWidget parented to the frame is deleted with it, so
  // a form must not delete its widget after OnFinalizationUI).
  virtual QWidget* Widget() = 0;
  virtual void OnInitializationUI() {}
  virtual void OnFinalizationUI() {}
  virtual void OnApplicationConnected(bool AConnected) { (void)AConnected; }
  // The form's settings in the host's project: one section of an ini file that
  // belongs to this window alone.
  virtual void LoadIni(TCustomIniFile& AIni, const std::string& ASection) {
    (void)AIni, (void)ASection;
  }
  virtual void SaveIni(TCustomIniFile& AIni, const std::string& ASection) {
    (void)AIni, (void)ASection;
  }
};

// Makes the window of one class for one instance number; null when it cannot.
using TLomFormFactory = std::function<std::unique_ptr<TLomForm>(int AInstance)>;

class TFormManager {
 public:
  virtual ~TFormManager() = default;
  // Makes a window class known; false when the host refuses it (for example a
  // class or short name that is already registered).
  virtual bool RegisterFormClass(const std::string& AClassName, const std::string& AShortName) {
    return RegisterFormClass(AClassName, AShortName, TLomFormFactory());
  }
  // The same with the factory that makes its windows (empty: the host shows a
  // frame of its own for the class).
  virtual bool RegisterFormClass(const std::string& AClassName, const std::string& AShortName,
                                 TLomFormFactory AFactory) = 0;
  // Removes a window class; false when the host refuses (the class is unknown).
  virtual bool UnregisterFormClass(const std::string& AClassName) = 0;

  // Creates a window of the class with the given instance number (-1: the lowest
  // number not open) and shows it; the open window when that instance is open
  // already; null when the class is unknown or its factory refused.
  virtual TLomForm* CreateForm(const std::string& AClassName, int AInstance) = 0;
  // The open window of that class and instance, or null.
  virtual TLomForm* FindForm(const std::string& AClassName, int AInstance) = 0;
  // Closes an open window (OnFinalizationUI, then it is destroyed); false when
  // the form is not open here.
  virtual bool CloseForm(TLomForm* AForm) = 0;
  // Shows the window's frame and raises it above its siblings; false when the
  // form is not open here or the host keeps it where it is.
  virtual bool BringToFront(TLomForm* AForm) = 0;
};
