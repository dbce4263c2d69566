// ISO-TP throughput: the tester's engine sending to the simulated ECU.
//  (a) no timing model: messages per second and CPU microseconds per frame;
//  (b) bit-timing model (500 kbit/s classic, 500 kbit/s / 2 Mbit/s CAN FD):
//      achieved payload throughput divided by the bus limit of the same frames.
// Last line: "isotp_bus_ratio <lowest ratio>".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "lomhost/services/LomHostServices.h"
#include "tools/ecusim/IsoTpServer.h"
#include "transport/IsoTpRegistry.h"

namespace {

// Collects the completion callbacks of the tester's ISO-TP channel. OnTx counts each finished
// transfer under the mutex, and Wait blocks the benchmark until enough have arrived.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int errors = 0;
  // Only the last argument, the result, is used; any nonzero result counts as an error. notify_all
  // runs under the lock so a waiter cannot miss the update.
  void OnTx(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t*, uint32_t,
            ISO_TP_RESAULT r) {
    std::lock_guard<std::mutex> g(mu);
    ++count;
    if (r != 0) ++errors;
    cv.notify_all();
  }
  // The count is cumulative, so the i-th transfer of a loop waits for i+1. The predicate form also
  // covers completions that land before Wait is called. Returns false if 60 seconds pass first.
  bool Wait(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

// One measurement environment: a host, a simulated ECU on the host's bus, and one tester ISO-TP
// channel. The constructor installs the host before anything else is created. The destructor tears
// down in reverse: channels, then the ECU, then the host pointer.
struct Setup {
  lomhost::HostServices host{1};
  std::unique_ptr<ecusim::IsoTpServer> ecu;
  int32_t handle = -1;
  Done done;
  Setup(bool fd, bool timing, uint32_t nominal, uint32_t data) {
    SetLomHost(&host);
    // Without the timing model the bus runs as fast as its thread allows. In the classic case
    // `data` is 0.
    if (timing) host.Bus().SetTiming(0, {nominal, data});
    ecusim::IsoTpServerConfig cfg;
    cfg.canFd = fd;
    cfg.brs = fd;
    // Both sides use the same DLC: 15 (64 bytes) on CAN FD, 8 on classic CAN.
    cfg.txDlc = fd ? 15 : 8;
    ecu = std::make_unique<ecusim::IsoTpServer>(host.Bus(), cfg,
                                                [](std::vector<uint8_t>, bool) {});
    TCAN_ISO_TP_Init_Para p{};
    p.tx_id = CreateCANMsgID(0x7E0, true, fd, true);
    p.rx_id = CreateCANMsgID(0x7E8, true, fd, true);
    p.function_id = CreateCANMsgID(0x7DF, true, fd, true);
    p.FSupportCANFD = fd ? 1 : 0;
    p.FSupportBRS = fd ? 1 : 0;
    p.TX_DLC = fd ? 15 : 8;
    p.N_As = p.N_Ar = p.N_Bs = 3000;
    p.N_Cr = 1000;
    p.frame_pad = 0xAA;
    iso_can_tp_create(&handle, &p);
    // The listener points at `done`. The destructor deletes every channel before the members,
    // `done` among them, are destroyed.
    iso_can_tp_register_tx_completed_recall_internal(
        handle, MakeTranslateCompletedListener<Done, &Done::OnTx>(&done));
  }
  ~Setup() {
    iso_can_tp_delete_all();
    ecu.reset();
    SetLomHost(nullptr);
  }
};

// CPU time of the whole process, so the bus thread and the simulated ECU are counted with the
// tester.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  // Starts far above any ratio, so the first measured median replaces it.
  double lowest = 1e9;
  for (bool fd : {false, true}) {
    for (uint32_t size : {4095u, 10240u}) {
      // (a) as fast as the bus thread and both ISO-TP sides go.
      {
        Setup s(fd, false, 0, 0);
        std::vector<uint8_t> msg(size, 0x55);
        const int n = fd ? 400 : 100;
        // Resets the statistics so the frame count covers only this loop's transfers.
        s.host.Bus().ResetStats();
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        // Each request waits for its completion before the next one, so only one transfer is in
        // flight and msg/s is simply n / secs.
        for (int i = 0; i < n; ++i) {
          iso_can_tp_N_USData_request(s.handle, 0, msg.data(), static_cast<int32_t>(size));
          s.done.Wait(i + 1);
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds() - cpu0;
        const auto st = s.host.Bus().Stats(0);
        std::printf("no-timing %-7s %5u bytes: %8.1f msg/s, %6.2f CPU us/frame (%llu frames, %d errors)\n",
                    fd ? "CAN FD" : "CAN", size, n / secs, cpu * 1e6 / static_cast<double>(st.frames),
                    static_cast<unsigned long long>(st.frames), s.done.errors);
      }
      // (b) on the bit-timing model; the median of five transfers, so that one
      // descheduled thread on a loaded machine does not decide the figure.
      {
        std::vector<double> ratios;
        double elapsed_ms = 0, limit_ms = 0;
        int errors = 0;
        for (int run = 0; run < 5; ++run) {
          // A fresh Setup for each run at 500 kbit/s nominal; the data phase is 2 Mbit/s for CAN
          // FD and 0 for classic.
          Setup s(fd, true, 500000, fd ? 2000000 : 0);
          std::vector<uint8_t> msg(size, 0x55);
          s.host.Bus().ResetStats();
          iso_can_tp_N_USData_request(s.handle, 0, msg.data(), static_cast<int32_t>(size));
          s.done.Wait(1);
          s.host.Bus().Flush();
          const auto st = s.host.Bus().Stats(0);
          // elapsed runs from the start of the first frame to the end of the last on the model.
          // busy is the summed frame time. Their ratio is 1.0 when the bus never idled; for
          // example, 80 ms busy over 100 ms elapsed gives 0.8.
          const double elapsed_us = static_cast<double>(st.lastEndUs - st.firstStartUs);
          const double busy_us = static_cast<double>(st.busyNs) / 1000.0;
          ratios.push_back(busy_us / elapsed_us);
          // These are overwritten on each run, so the printed milliseconds belong to the fifth
          // run, not the median one.
          elapsed_ms = elapsed_us / 1000;
          limit_ms = busy_us / 1000;
          errors += s.done.errors;
        }
        std::sort(ratios.begin(), ratios.end());
        // With five sorted ratios, index 2 is the median.
        const double ratio = ratios[ratios.size() / 2];
        lowest = std::min(lowest, ratio);
        // size / elapsed_ms is bytes per millisecond, which equals kB/s. For example, 4095 bytes
        // over 100 ms prints 41.0.
        std::printf("timing    %-7s %5u bytes: %8.1f ms on the bus, limit %8.1f ms, %7.1f kB/s, "
                    "median ratio %.4f (min %.4f, %d errors)\n",
                    fd ? "CAN FD" : "CAN", size, elapsed_ms, limit_ms, size / elapsed_ms,
                    ratio, ratios.front(), errors);
      }
    }
  }
  std::printf("isotp_bus_ratio %.4f\n", lowest);
  return 0;
}
