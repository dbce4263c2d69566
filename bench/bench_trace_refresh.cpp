// One refresh of the trace window at the "Fast (50 ms)" rate, offscreen: the lines
// posted during 50 ms are moved into the display ring, the view scrolls to the last
// row and repaints. Measured with 1,000 and 100,000 displayed rows on the message log
// page (the trace page holds at most 1,000 messages and is measured at that).
// The figure is the mean time of one refresh divided by 50 ms.
// Last line: "trace_refresh_load <load at 100,000 rows>".
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <string>

#include "ui/widgets/TraceWindows.h"

namespace {
constexpr int kIntervalMs = 50;
constexpr int kRefreshes = 60;
constexpr int kLinesPerRefresh = 100;  // 2,000 lines a second

// Mean milliseconds of one refresh; AMoveMs gets the part before painting (moving the
// posted lines, the model's rows, the view's bookkeeping and scrolling).
double MeanRefreshMs(TfrmDiagnosticTraceInfo& AWindow, bool ATracePage, double* AMoveMs = nullptr) {
  static uint64_t n = 0;
  double total = 0;
  double move = 0;
  for (int r = 0; r < kRefreshes; ++r) {
    for (int i = 0; i < kLinesPerRefresh; ++i, ++n) {
      if (ATracePage) {
        const uint8_t data[] = {0x62, 0xF1, 0x90, static_cast<uint8_t>(n), 0x11, 0x22, 0x33, 0x44};
        AWindow.AddISO15765Info(n * 500, 1, 0x7E8, "Read VIN: positive response", "Response", "Rx",
                                8, 0, 0, data, sizeof data, {"VIN"}, {"FENNICKSIM0000001"}, 5);
      } else {
        AWindow.AddGeneralInfo("Tx 7E0: 22 F1 90 read VIN, line " + std::to_string(n),
                               TTraceClock::now(), 1 + static_cast<int32_t>(n % 5));
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    AWindow.Refresh();
    const auto t1 = std::chrono::steady_clock::now();
    QApplication::processEvents();  // layout and repaint of what changed
    const auto t2 = std::chrono::steady_clock::now();
    move += std::chrono::duration<double, std::milli>(t1 - t0).count();
    total += std::chrono::duration<double, std::milli>(t2 - t0).count();
  }
  if (AMoveMs) *AMoveMs = move / kRefreshes;
  return total / kRefreshes;
}

void Fill(TfrmDiagnosticTraceInfo& AWindow, size_t ARows) {
  for (size_t i = 0; i < ARows; ++i)
    AWindow.AddGeneralInfo("fill line " + std::to_string(i), TTraceClock::now(), 5);
  AWindow.Refresh();
  QApplication::processEvents();
}
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  double load100k = 0;
  for (size_t rows : {size_t(1000), size_t(100000)}) {
    TfrmDiagnosticTraceInfo window;
    window.SetRefreshInterval(kIntervalMs);
    window.resize(1280, 800);
    window.show();
    window.MessagePage()->Log().SetCapacity(rows, &window.MessagePage()->Model());
    Fill(window, rows);
    double move = 0;
    const double ms = MeanRefreshMs(window, false, &move);
    std::printf("message log, %zu rows: %.3f ms a refresh (%.3f ms before painting), load %.4f\n",
                rows, ms, move, ms / kIntervalMs);
    if (rows == 100000) load100k = ms / kIntervalMs;
  }
  {
    TfrmDiagnosticTraceInfo window;
    window.resize(1280, 800);
    window.show();
    window.Tabs()->setCurrentIndex(1);
    MeanRefreshMs(window, true);  // fills the trace to its 1,000 messages
    double move = 0;
    const double ms = MeanRefreshMs(window, true, &move);
    std::printf("trace, %d rows: %.3f ms a refresh (%.3f ms before painting), load %.4f\n",
                window.TracePage()->Model().rowCount(), ms, move, ms / kIntervalMs);
  }
  std::printf("trace_refresh_load %.4f\n", load100k);
  return 0;
}
