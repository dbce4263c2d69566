// Latency of the desktop's event loop while a diagnostic window flashes at the bus
// limit: a plain diagnostic module window (main panel with its trace shown, painted
// offscreen) runs the sample flash flow with a 128 KiB image against the simulated
// ECU on a 500 kbit/s virtual CAN bus. A probe thread posts a stamped call to the GUI
// thread every 2 ms; the figure is the 99th percentile of the time from posting to
// running, in milliseconds.
// Last line: "ui_loop_latency_p99_ms <p99>".
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QObject>
#include <algorithm>
#include <atomic>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fennick/fennick_api.h"
#include "flows/UDSAppLayer.h"
#include "host/DiagnosticUtils.h"
#include "host/HexData.h"
#include "lomhost/app/QtMainLoop.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "ui/widgets/MainPanel.h"
#include "ui/widgets/TraceWindows.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kImageBytes = 128 * 1024;
constexpr int kProbeEveryMs = 2;

double Percentile(std::vector<double> AValues, double AP) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  const size_t i = std::min(AValues.size() - 1, static_cast<size_t>(AP * (AValues.size() - 1) + 0.5));
  return AValues[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("fennick-bench-latency-" + std::to_string(getpid()));
  fs::remove_all(dir);
  int rc = 0;
  {
    lomhost::QtMainLoop loop;
    lomhost::HostServices host{4};
    host.Paths().SetDynamicPath((dir / "Dynamic").string());
    host.Paths().SetStaticPath((dir / "Static").string());
    host.UseMainLoop(&loop);
    SetLomHost(&host);
    host.Bus().SetTiming(0, {500000, 0});
    ecusim::CanEcu ecu(host.Bus(), ecusim::IsoTpServerConfig{});

    // The module: the sample configuration, flow and key library; the image the flow
    // names (looked up in the module directory by its file name) is a 128 KiB block
    // of random bytes.
    const fs::path moduleDir = GetDiagnosticConfigurationDirectory(0);
    fs::create_directories(moduleDir);
    const fs::path examples = FENNICK_EXAMPLES_DIR;
    fs::copy_file(examples / "Diagnostic.LOMC", GetDiagnosticConfigurationFile(0),
                  fs::copy_options::overwrite_existing);
    fs::copy_file(examples / "flows" / "LomDiagnosticFlow.xml", moduleDir / "LomDiagnosticFlow.xml",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(FENNICK_KEY_LIBRARY, moduleDir / "SeedKey_UserDef.mp",
                  fs::copy_options::overwrite_existing);
    {
      THexDataBlockList image;
      THexDataBlock block;
      block.FStartAddr = 0x00010000;
      block.FData.resize(kImageBytes);
      std::mt19937 random(7);
      for (uint8_t& b : block.FData) b = static_cast<uint8_t>(random());
      block.FValid = true;
      image.FBlocks.push_back(std::move(block));
      std::string error;
      if (host.HexDataFileParser()->SaveBlockListToFile(
              (moduleDir / "multiblock.hex").string(), image, &error) != HEX_LOAD_OK) {
        std::fprintf(stderr, "cannot write the image: %s\n", error.c_str());
        return 2;
      }
    }

    TfMainPanel panel(Basic_Normal);
    panel.resize(1000, 700);
    panel.show();
    if (!panel.LoadIni()) {
      std::fprintf(stderr, "the module did not load\n");
      return 2;
    }
    panel.ShowTrace(true);
    panel.Controller().SetTesterPresent(true);

    QObject context;
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    std::atomic<bool> probing{true};
    std::thread probe([&] {
      while (probing.load()) {
        const Clock::time_point posted = Clock::now();
        QMetaObject::invokeMethod(
            &context,
            [&latencies, posted] {
              latencies.push_back(
                  std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeEveryMs));
      }
    });

    const Clock::time_point start = Clock::now();
    if (!panel.Controller().StartFlow("Flash")) {
      std::fprintf(stderr, "the flow did not start: %s\n",
                   panel.StatusLabel()->text().toStdString().c_str());
      rc = 2;
    }
    TUDSAppLayer& executor = *panel.Controller().Executor();
    QElapsedTimer guard;
    guard.start();
    while (rc == 0 && executor.FIsBusy() && guard.elapsed() < 120000) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    probing.store(false);
    probe.join();
    QApplication::processEvents();
    if (rc == 0 && executor.Outcome() != TFlowOutcome::Completed) {
      std::fprintf(stderr, "the flow did not complete: %s\n",
                   panel.StatusLabel()->text().toStdString().c_str());
      rc = 1;
    }
    panel.Close();
    QApplication::processEvents();
    SetLomHost(nullptr);
    host.UseMainLoop(nullptr);
    if (rc == 0) {
      std::printf("flash of %zu KiB at 500 kbit/s: %.2f s, %zu probes\n", kImageBytes / 1024,
                  seconds, latencies.size());
      std::printf("ui_loop_latency_p50_ms %.2f\n", Percentile(latencies, 0.50));
      std::printf("ui_loop_latency_max_ms %.2f\n", Percentile(latencies, 1.0));
      std::printf("ui_loop_latency_p99_ms %.2f\n", Percentile(latencies, 0.99));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
