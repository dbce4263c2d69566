// Text helpers of the trace windows: splitting posted text into rows, time and
// byte formatting, and the host hooks the windows call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using TTraceClock = std::chrono::system_clock;
using TTraceTime = TTraceClock::time_point;

// Longest text one posted item keeps; longer text is cut and marked with "...".
constexpr size_t TRACE_MAX_TEXT = 64 * 1024;

// Splits AText at "\r\n"; every piece is trimmed of blanks, tabs and line ends,
// and empty pieces are left out.
std::vector<std::string> SplitTrimmedLines(std::string_view AText);
// AText cut to TRACE_MAX_TEXT characters.
std::string BoundedText(std::string AText);
// Time of day as "hh:mm:ss.zzz" (local time).
std::string TimeOfDayText(TTraceTime ATime);
// The host's current time stamp as "yyyy-mm-dd hh:mm:ss" (local time).
std::string TimeStampText(TTraceTime ATime);
// Seconds with six decimals from microseconds ("12.000345"); negative values get a "-".
std::string MicrosecondsText(int64_t AUs);
// Bytes as upper-case hex pairs separated by blanks.
std::string BytesText(const uint8_t* AData, size_t ASize);
// One byte as two upper-case hex digits.
std::string ByteText(uint8_t AByte);
// Text with every ':' replaced by '-' (for file names made of time stamps).
std::string WithoutColons(std::string AText);
// A CSV field: quoted when it holds a comma, a quote or a line end; quotes doubled.
std::string CsvField(std::string_view AText);

// What the trace windows ask of their host, with plain defaults when a hook is empty.
struct TTraceHostHooks {
  // The host's display level: items of a higher level are not shown (default 5).
  std::function<int32_t()> DisplayLevel;
  // Brings the window to the front; false when the host's form manager refuses.
  std::function<bool()> BringToFront;
  // The host's full debug mode.
  std::function<bool()> FullDebugMode;
  std::function<void(bool)> SetFullDebugMode;
  // Opens a file with the system's default program; false with the cause in AError.
  std::function<bool(const std::string& AFile, std::string* AError)> OpenWithDefaultProgram;
  // The host's executable directory, ending in a path separator.
  std::function<std::string()> ExecutableDir;
  // The host's current time.
  std::function<TTraceTime()> Now;
  // Host log (default: the host's vLog) and toast (default: the host's MakeToast).
  std::function<void(const std::string& AText, int32_t ALevel)> Log;
  std::function<void(const std::string& AText)> Toast;
};

// The hook's answer, or the default when the hook is empty.
int32_t HookDisplayLevel(const TTraceHostHooks& AHooks);
TTraceTime HookNow(const TTraceHostHooks& AHooks);
void HookLog(const TTraceHostHooks& AHooks, const std::string& AText, int32_t ALevel);
