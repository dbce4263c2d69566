// A flash flow run by the flow executor (10 ms tick on the host's main loop, one
// worker per command) against the simulated ECU on the bus timing model: 256 KiB
// in 4 blocks, each erased, requested, transferred, closed and verified by the
// checksum routine, at 500 kbit/s classic CAN and at 500 k / 2 M CAN FD. The
// figure is the bus limit of the frames the flow sent (their summed bit times)
// over the time from the first to the last frame, so idle time between commands
// counts against it.
// Last line: "flow_flash_bus_ratio <lowest ratio>".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "flows/UDSAppLayer.h"
#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/TesterUnlock.h"
#include "uds/CanUdsService.h"

namespace {

double RunOnce(bool AFd) {
  lomhost::HostServices host(1);
  SetLomHost(&host);
  host.Loop().Start();
  host.Bus().SetTiming(0, {500000, AFd ? 2000000u : 0u});
  ecusim::IsoTpServerConfig tp;
  tp.canFd = AFd;
  tp.txDlc = AFd ? 15 : 8;
  ecusim::UdsServerConfig uds;
  uds.maxBlockLength = AFd ? 0xFFF : 0x402;
  auto ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), tp, uds);
  auto client = std::make_unique<TCANUDSService>(0, AFd ? 1 : 0, AFd ? 15 : 8, 0x7E0, true, 0x7E8,
                                                 true, 0x7DF, true);
  if (ecusim::UnlockWithSimulatorKey(*client, 0x02) != 0) {
    std::printf("unlock failed\n");
    return 0;
  }

  TUDSStepModule step;
  step.IniData(0, 0, ENUM_CMD_DOWNLOAD_FILE);
  step.FStepName = "Flash";
  step.FDelayTimeMs = 1;
  TDownloadCMD& d = step.FDownloadDataPara;
  for (uint32_t b = 0; b < 4; ++b) {
    std::vector<uint8_t> data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + b);
    d.FHexFileBlockList->FBlocks.emplace_back(0x10000 * (b + 1), std::move(data));
  }
  std::string error;
  if (!UpdateHexDataBlockListCheckSum(*d.FHexFileBlockList, d.FCRCPara, d.FFileCrcPara, false, "",
                                      &error)) {
    std::printf("checksum: %s\n", error.c_str());
    return 0;
  }
  d.FEnableEraseBlock = 2;
  d.FExpectedResponseString = "00";
  d.FEnableBlockChecksum = 1;
  d.FExpectedChecksumResponseString = "00";

  auto executor_owner =
      std::make_unique<TUDSAppLayer>(0, client.get(), AFd ? BUS_CANFD : BUS_CAN, &host.Loop());
  TUDSAppLayer& executor = *executor_owner;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  executor.SetRunStateEvent([&](bool running) {
    if (running) return;
    std::lock_guard<std::mutex> g(mu);
    ended = true;
    cv.notify_all();
  });
  host.Bus().Flush();
  host.Bus().ResetStats();
  host.Loop().Post([&] {
    RegisterDownloadCommands(executor, &step, {});
    executor.StartTest();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return ended; });
  }
  host.Bus().Flush();
  const auto st = host.Bus().Stats(0);
  bool same = true;
  for (const auto& b : d.FHexFileBlockList->FBlocks) {
    same = same && ecu->Uds().ReadMemory(b.FStartAddr, b.GetLength()) == b.FData;
  }
  const double elapsed_s = static_cast<double>(st.lastEndUs - st.firstStartUs) / 1e6;
  const double limit_s = static_cast<double>(st.busyNs) / 1e9;
  const double ratio = executor.Outcome() == TFlowOutcome::Completed && same ? limit_s / elapsed_s : 0;
  std::printf("%s: flow %s, %s, %.2f s on the bus, limit %.2f s, %llu frames, ratio %.4f\n",
              AFd ? "CAN FD 500k/2M" : "CAN 500k",
              executor.Outcome() == TFlowOutcome::Completed ? "completed" : "FAILED",
              same ? "image identical" : "IMAGE DIFFERS", elapsed_s, limit_s,
              static_cast<unsigned long long>(st.frames), ratio);
  executor_owner.reset();
  host.Loop().Stop();
  client.reset();
  ecu.reset();
  SetLomHost(nullptr);
  return ratio;
}

}  // namespace

int main() {
  const double can = RunOnce(false);
  const double fd = RunOnce(true);
  std::printf("flow_flash_bus_ratio %.4f\n", std::min(can, fd));
  return 0;
}
