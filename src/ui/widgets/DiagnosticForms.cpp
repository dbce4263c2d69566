/*
 * Maps the host's window class names to factories that build diagnostic forms, each form wrapping
 * one TfMainPanel of the module type chosen from the class name. A form passes the host's
 * finalization, connection and ini load and save calls on to its panel, and MainPanelOf lets other
 * code reach the panel of a form the host holds.
 */
#include "ui/widgets/DiagnosticForms.h"

#include <QApplication>
#include <QPointer>

#include "host/HostServices.h"
#include "ui/widgets/MainPanel.h"

namespace {

class TfrmDiagnosticsForm final : public TLomForm {
 public:
  explicit TfrmDiagnosticsForm(TDiagModuleType AType) : FPanel(new TfMainPanel(AType)) {}
  // The host's frame deletes a panel it took; one it never took is ours.
  ~TfrmDiagnosticsForm() override { delete FPanel.data(); }

  QWidget* Widget() override { return FPanel; }
  void OnFinalizationUI() override {
    if (FPanel) FPanel->Close();
  }
  void OnApplicationConnected(bool AConnected) override {
    if (FPanel) FPanel->OnApplicationConnected(AConnected);
  }
  void LoadIni(TCustomIniFile& AIni, const std::string& ASection) override {
    if (FPanel) FPanel->LoadIni(&AIni, ASection);
  }
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) override {
    if (FPanel) FPanel->SaveIni(AIni, ASection);
  }
  TfMainPanel* Panel() const { return FPanel; }

 private:
  // A guarded pointer turns null once the panel is destroyed elsewhere, so each forwarding call
  // above becomes a no-op instead of touching a dead panel.
  QPointer<TfMainPanel> FPanel;
};

}  // namespace

TLomFormFactory DiagnosticFormFactory(const std::string& AClassName) {
  TDiagModuleType type;
  if (AClassName == "TfrmDiagnostics") {
    type = Basic_Normal;
  } else if (AClassName == "TfrmDiagnosticsDB") {
    type = PDX_ODX_CDD;
  } else {
    return {};
  }
  // The lambda keeps its own copies of the type and class name, so it outlives this call; its int
  // argument is ignored.
  return [type, AClassName](int) -> std::unique_ptr<TLomForm> {
    // The check runs on every construction rather than when the factory is made, so a console
    // process that holds a factory only logs and returns null.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
      vLog(vLang.GetLang("A window needs the desktop host: ") + AClassName, LVL_ERROR);
      return nullptr;
    }
    return std::make_unique<TfrmDiagnosticsForm>(type);
  };
}

TfMainPanel* MainPanelOf(TLomForm* AForm) {
  // dynamic_cast yields null for a form of any other class, which gives the null result the header
  // promises.
  auto* form = dynamic_cast<TfrmDiagnosticsForm*>(AForm);
  return form != nullptr ? form->Panel() : nullptr;
}
