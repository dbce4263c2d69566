// The desktop host's bus recording: every frame of the virtual bus (and of the
// interfaces mapped onto it) written to one file while it runs, in the format its
// extension names (.pcap, .asc, .log). The application's own frames are Tx, all
// others Rx. Qt-free; the main window's Application menu drives it.
#pragma once

#include <string>

#include "lomhost/services/TraceWriter.h"

namespace lomhost {

class HostServices;

class BusRecorder {
 public:
  explicit BusRecorder(HostServices& AServices) : services_(AServices) {}
  ~BusRecorder() { Stop(); }
  BusRecorder(const BusRecorder&) = delete;
  BusRecorder& operator=(const BusRecorder&) = delete;

  // Starts recording to APath (created or truncated). False with the reason in
  // AError when one runs already, the extension names no format or the file cannot
  // be written; nothing changes then.
  bool Start(const std::string& APath, std::string* AError);
  // Ends the recording; the file is complete on return. Nothing when none runs.
  void Stop();
  bool IsRecording() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // "Recording: NAME (ASC)" (the file name without its folder) while one runs, else empty; for the status bar.
  std::string Describe() const;

  // The file dialog's choices, in the "description|*.ext" form of the product.
  static const char* FileFilter();

 private:
  HostServices& services_;
  std::string path_;
  TraceFormat format_ = TraceFormat::Pcap;
};

}  // namespace lomhost
