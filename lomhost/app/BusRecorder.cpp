/*
 * Starts and stops the single bus recording through the host services. path_ doubles as the
 * running flag, so it is set only after the services accepted the file and cleared on Stop.
 */
#include "lomhost/app/BusRecorder.h"

#include <filesystem>

#include "lomhost/services/LomHostServices.h"
#include "lomhost/services/VirtualCanBus.h"

namespace lomhost {

bool BusRecorder::Start(const std::string& APath, std::string* AError) {
  // Each refusal fills AError, is logged at level 1 and leaves path_ and format_ as they were.
  auto fail = [&](const std::string& AWhy) {
    if (AError != nullptr) *AError = AWhy;
    services_.Log("Bus recording not started: " + AWhy, 1);
    return false;
  };
  if (IsRecording()) return fail("a bus recording runs already: " + path_);
  if (APath.empty()) return fail("no file named");
  TraceFormat format;
  if (!TraceFormatFromPath(APath, &format)) {
    return fail("'" + APath + "' names no trace format: use .pcap, .asc or .log (candump)");
  }
  std::string error;
  if (!services_.StartRecording(APath, format, &error)) return fail(error);
  path_ = APath;
  format_ = format;
  services_.Log("Bus recording started: " + path_ + " (" + TraceFormatName(format_) + ")", 3);
  return true;
}

void BusRecorder::Stop() {
  if (!IsRecording()) return;
  services_.Bus().StopRecording();
  services_.Log("Bus recording stopped: " + path_, 3);
  path_.clear();
}

std::string BusRecorder::Describe() const {
  if (!IsRecording()) return {};
  return "Recording: " + std::filesystem::path(path_).filename().string() + " (" +
         TraceFormatName(format_) + ")";
}

// Pairs of description and pattern separated by |, one pair per extension that Start's error
// message lists.
const char* BusRecorder::FileFilter() {
  return "pcap (Wireshark)|*.pcap|ASC log|*.asc|candump log|*.log";
}

}  // namespace lomhost
