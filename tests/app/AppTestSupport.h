// The test host of the desktop-host tests: one HostServices for the whole
// program (the loaded package keeps the host it found), its paths in a
// temporary directory, and helpers that run the Qt event loop for a while.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"

namespace apptest {

inline testsupport::TempDir& HostDir() {
  static testsupport::TempDir dir("lomhost_app");
  return dir;
}

inline lomhost::HostServices& Services() {
  static lomhost::HostServices* services = [] {
    auto* s = new lomhost::HostServices(4);
    s->Paths().SetDynamicPath(HostDir() / "Dynamic");
    s->Paths().SetStaticPath(HostDir() / "Static");
    return s;
  }();
  return *services;
}

// Runs the event loop until ADone is true or AMs passed; returns ADone().
inline bool RunUntil(const std::function<bool()>& ADone, int AMs = 3000) {
  QElapsedTimer t;
  t.start();
  while (!ADone()) {
    if (t.elapsed() > AMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline void RunFor(int AMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < AMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace apptest
