// UDS over DoIP on loopback against the simulated DoIP entity:
//  (a) ReadDataByIdentifier round trips per second;
//  (b) a 1 MiB TransferData download in MiB/s (block length 0xFFF).
// Marker lines: "doip_round_trips_per_s <figure>", last "doip_flash_mib_per_s <figure>".
#include <chrono>
#include <cstdio>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/TesterUnlock.h"
#include "uds/EthernetUdsService.h"

int main() {
  lomhost::HostServices host(1);
  SetLomHost(&host);
  ecusim::UdsServerConfig uds;
  uds.maxBlockLength = 0xFFF;
  uds.rngSeed = 7;
  ecusim::UdsServer server(uds);
  ecusim::DoipEntityConfig cfg;
  cfg.port = 0;
  cfg.udpDiscovery = false;
  cfg.logicalAddress = 0x1001;
  double mib_s = 0;
  {
    ecusim::DoipEntity entity(server, cfg);
    TEthernetUDSService client(0);
    client.SetTCPDUTPara("127.0.0.1", entity.Port());
    client.SetIDPara(0x0E80, 0x1001, 0x0E81);
    if (client.Connect() != 0 || client.Active_Routing(0) != 0) {
      std::printf("cannot reach the entity\n");
      return 1;
    }
    // (a)
    const int n = 5000;
    uint8_t out[64];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      int32_t len = sizeof(out);
      if (client.UDS_ReadDataByIdentifier(0, 0xF186, nullptr, 0, out, &len, true, nullptr) != 0) {
        std::printf("request failed\n");
        return 1;
      }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("ReadDataByIdentifier over DoIP: %.0f round trips/s (%.1f us each)\n", n / s,
                s * 1e6 / n);
    std::printf("doip_round_trips_per_s %.0f\n", n / s);
    // (b)
    ecusim::UnlockWithSimulatorKey(client, 0x02);
    std::vector<uint8_t> image(1024 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 29);
    const uint8_t dl[10] = {0x00, 0x44, 0, 0, 0, 0, 0, 0x10, 0, 0};
    if (client.UDS_RequestDownload(0, dl, 10, nullptr, nullptr, true, false, 0, nullptr) != 0) {
      std::printf("request download failed\n");
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    const int32_t r = client.Raw_TransferData(image.data(), static_cast<int32_t>(image.size()), 0,
                                              nullptr);
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool same = server.ReadMemory(0, static_cast<uint32_t>(image.size())) == image;
    mib_s = 1.0 / s;
    std::printf("1 MiB TransferData over DoIP (block length 0x%X): result %d, %s, %.3f s, %.2f MiB/s\n",
                client.MaxNumOfBlockLen(), r, same ? "image identical" : "IMAGE DIFFERS", s,
                mib_s);
    client.DisConnect();
  }
  lomtp_eth_tp_delete_all();
  SetLomHost(nullptr);
  std::printf("doip_flash_mib_per_s %.2f\n", mib_s);
  return 0;
}
