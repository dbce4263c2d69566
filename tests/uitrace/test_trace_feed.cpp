// The trace window fed from a real exchange: a CAN diagnostic module talks to the
// simulated ECU on the virtual bus, and its transport listeners post every request
// and answer into the window from the threads that complete them.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <fstream>
#include <iterator>
#include <thread>

#include "fennick/fennick_api.h"
#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"
#include "tools/ecusim/CanEcu.h"
#include "ui/widgets/TraceWindows.h"

namespace {

struct TFeed {
  TfrmDiagnosticTraceInfo* FWindow;
  const char* FDirection;
};

void FENNICK_STDCALL PostCompleted(void* AObject, int32_t, int32_t AChannel, uint8_t, int32_t,
                                   int32_t ACanId, uint64_t ATimeUs, const uint8_t* APayload,
                                   uint32_t ALength, uint8_t AResult) {
  auto* feed = static_cast<TFeed*>(AObject);
  const bool tx = std::string(feed->FDirection) == "Tx";
  const std::string bytes = BytesText(APayload, ALength);
  feed->FWindow->AddISO15765Info(ATimeUs, AChannel, static_cast<uint32_t>(ACanId),
                                 tx ? "request" : "response", tx ? "Request" : "Response",
                                 feed->FDirection, ALength, 0, 0, APayload, ALength, {"Result"},
                                 {std::to_string(AResult)}, AResult == 0 ? 5 : 1);
  feed->FWindow->AddGeneralInfo(std::string(feed->FDirection) + " " + bytes, TTraceClock::now(), 5);
}

TEST(TraceFeed, RequestsAndAnswersOfARealExchangeReachTheTraceAndTheExport) {
  lomhost::HostServices host{4};
  SetLomHost(&host);
  {
    ecusim::CanEcu ecu(host.Bus(), ecusim::IsoTpServerConfig{});
    TfrmDiagnosticTraceInfo window;
    QAbstractItemModelTester t1(&window.TracePage()->Model(),
                                QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t2(&window.MessagePage()->Model(),
                                QAbstractItemModelTester::FailureReportingMode::Fatal);
    int32_t module = -1;
    ASSERT_EQ(lomdiag_can_create(&module, 0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true), 0);
    TFeed txFeed{&window, "Tx"}, rxFeed{&window, "Rx"};
    ASSERT_EQ(lomtp_can_register_tx_completed_recall_internal(module, {PostCompleted, &txFeed}), 0);
    ASSERT_EQ(lomtp_can_register_rx_completed_recall_internal(module, {PostCompleted, &rxFeed}), 0);

    uint8_t session[] = {0x10, 0x03};
    uint8_t vin[] = {0x22, 0xF1, 0x90};
    uint8_t response[4095];
    int32_t size = sizeof response;
    ASSERT_EQ(lomtp_can_request_and_get_response(module, session, 2, response, &size), 0);
    size = sizeof response;
    ASSERT_EQ(lomtp_can_request_and_get_response(module, vin, 3, response, &size), 0);
    // The answer's listener may still be posting on its thread.
    auto complete = [&] {
      return window.TracePage()->Log().RowCount() >= 4 && window.MessagePage()->Log().RowCount() >= 4;
    };
    for (int i = 0; i < 500 && !complete(); ++i) {
      window.Refresh();
      if (!complete()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lomdiag_delete(module);  // no more posting before the window goes

    TISO15765TraceLog& trace = window.TracePage()->Log();
    ASSERT_EQ(trace.RowCount(), 4u);
    EXPECT_EQ(trace.CellText(0, tcIdentifier), "7E0");
    EXPECT_EQ(trace.CellText(0, tcDirection), "Tx");
    EXPECT_EQ(trace.CellText(1, tcIdentifier), "7E8");
    EXPECT_EQ(trace.CellText(1, tcFirstByte), "50");
    EXPECT_EQ(trace.CellText(3, tcFirstByte), "62");
    EXPECT_EQ(trace.CellText(3, tcFirstByte + 3), "46");  // 'F' of the VIN
    EXPECT_EQ(trace.CellText(3, tcDataLength), std::to_string(size));
    EXPECT_NE(trace.CellText(3, tcDeltaTime), "");  // to the first answer of 7E8
    EXPECT_NE(trace.CScriptText({0, 1, 2, 3}).find("{0x22, 0xF1, 0x90}"), std::string::npos);

    // The message log holds the same four lines, and its export writes them.
    testsupport::TempDir dir("uitrace_feed");
    std::string error;
    ASSERT_TRUE(window.MessagePage()->Log().ExportTo(dir / "log.txt", &error)) << error;
    std::ifstream in(dir / "log.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" Tx 10 03\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Rx 62 F1 90 46 45 4E 4E 49 43 4B"), std::string::npos) << text;
  }
  lomdiag_delete_all();
  SetLomHost(nullptr);
}

}  // namespace
