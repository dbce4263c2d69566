// What the command line prints of text that comes from outside (files, the
// host's log, an ECU): made safe for a terminal, and the host's log lines on
// standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lomhost {
class HostServices;
}

namespace cli {

// AText with NUL, other control bytes and DEL shown as \xNN, so that outside
// text cannot move the cursor, clear the screen or cut a line short.
std::string Escape(std::string_view AText);

// "1 block", "3 blocks".
std::string Count(size_t ANumber, const std::string& AThing);

// With verbose on, every log line of the host goes to standard error, else
// only errors and warnings (levels 1 and 2).
void SetVerbose(bool AVerbose);
bool Verbose();

// Prints the host's log lines on standard error ("error: ", "warning: " or no
// prefix, escaped) while it lives.
class HostLog {
 public:
  explicit HostLog(lomhost::HostServices& AHost);
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

 private:
  lomhost::HostServices& host_;
  int sink_ = 0;
};

}  // namespace cli
