// The S3 supervision clock of a simulated ECU: a thread that hands the UDS server
// core the time every 20 ms until it is stopped. Stopping wakes it at once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/ecusim/UdsServer.h"

namespace ecusim {

class UdsTicker {
 public:
  explicit UdsTicker(UdsServer& uds);
  ~UdsTicker();  // stops
  UdsTicker(const UdsTicker&) = delete;
  UdsTicker& operator=(const UdsTicker&) = delete;

  // After return the core is not ticked again.
  void Stop();

 private:
  UdsServer& uds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ecusim
