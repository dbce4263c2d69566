// UDS over CAN against the simulated ECU.
//  (a) ReadDataByIdentifier round trip (single frame both ways), no timing model:
//      median and 99th percentile in microseconds;
//  (b) a 256 KiB TransferData download on the 500 kbit/s classic CAN timing model:
//      achieved payload throughput over the bus limit of the frames it needed.
// Last line: "uds_flash_bus_ratio <ratio>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/TesterUnlock.h"
#include "uds/CanUdsService.h"


int main() {
  // (a) round trips.
  {
    lomhost::HostServices host(1);
    SetLomHost(&host);
    auto ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
    auto client = std::make_unique<TCANUDSService>(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
    std::vector<double> us;
    uint8_t out[64];
    for (int i = 0; i < 2000; ++i) {
      int32_t n = sizeof(out);
      const auto t0 = std::chrono::steady_clock::now();
      // DID 0xF186 (active session): single frame request and response.
      const int32_t r =
          client->UDS_ReadDataByIdentifier(0, 0xF186, nullptr, 0, out, &n, true, nullptr);
      const auto t1 = std::chrono::steady_clock::now();
      if (r != 0) {
        std::printf("request failed: %d\n", r);
        return 1;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("ReadDataByIdentifier round trip: median %.1f us, p99 %.1f us (%zu requests)\n",
                us[us.size() / 2], us[us.size() * 99 / 100], us.size());
    client.reset();
    ecu.reset();
    SetLomHost(nullptr);
  }
  // (b) download on the timing model.
  double ratio = 0;
  {
    lomhost::HostServices host(1);
    SetLomHost(&host);
    host.Bus().SetTiming(0, {500000, 0});
    auto ecu = std::make_unique<ecusim::CanEcu>(host.Bus(), ecusim::IsoTpServerConfig{});
    auto client = std::make_unique<TCANUDSService>(0, 0, 8, 0x7E0, true, 0x7E8, true, 0x7DF, true);
    ecusim::UnlockWithSimulatorKey(*client, 0x02);
    std::vector<uint8_t> image(256 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
    const uint8_t dl[10] = {0x00, 0x44, 0, 0, 0, 0, 0, 0x04, 0, 0};
    if (client->UDS_RequestDownload(0, dl, 10, nullptr, nullptr, true, false, 0, nullptr) != 0) {
      std::printf("request download failed\n");
      return 1;
    }
    host.Bus().Flush();
    host.Bus().ResetStats();
    const int32_t r = client->Raw_TransferData(image.data(), static_cast<int32_t>(image.size()), 0,
                                               nullptr);
    host.Bus().Flush();
    const auto st = host.Bus().Stats(0);
    const bool same = ecu->Uds().ReadMemory(0, static_cast<uint32_t>(image.size())) == image;
    const double elapsed_s = static_cast<double>(st.lastEndUs - st.firstStartUs) / 1e6;
    const double limit_s = static_cast<double>(st.busyNs) / 1e9;
    ratio = limit_s / elapsed_s;
    std::printf("256 KiB download, 500 kbit/s CAN, block length 0x%X: result %d, %s, %.2f s on the "
                "bus, limit %.2f s, %.1f kB/s, %llu frames\n",
                client->MaxNumOfBlockLen(), r, same ? "image identical" : "IMAGE DIFFERS",
                elapsed_s, limit_s, 256.0 * 1024 / elapsed_s / 1000,
                static_cast<unsigned long long>(st.frames));
    client.reset();
    ecu.reset();
    SetLomHost(nullptr);
  }
  std::printf("uds_flash_bus_ratio %.4f\n", ratio);
  return 0;
}
