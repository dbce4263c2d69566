// The plug-in's diagnostic windows as the host's form manager makes them:
// "TfrmDiagnostics" (a plain module) and "TfrmDiagnosticsDB" (a database module),
// each one main panel.
#pragma once

#include <string>

#include "host/FormManager.h"

class TfMainPanel;

// The factory of a window class; empty for a class this library has no window for
// (the host then shows its own frame). A factory makes nothing (and logs why) in a
// process without a widget application.
TLomFormFactory DiagnosticFormFactory(const std::string& AClassName);

// The main panel of a form the factory made; null for any other form.
TfMainPanel* MainPanelOf(TLomForm* AForm);
