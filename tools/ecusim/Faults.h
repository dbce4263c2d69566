// Faults of the simulated ECU written as text, one per "--fault" option or file line:
// "nrc:0x27:0x35", "drop-cf:2", ... Parsed into Fault records and applied to a
// UdsServer (service faults) and an IsoTpServer (transport faults).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/ecusim/IsoTpServer.h"
#include "tools/ecusim/UdsServer.h"

namespace ecusim {

struct Fault {
  enum class Kind {
    Nrc,              // nrc:SID:NRC[:COUNT]
    Pending,          // pending:COUNT:GAP_MS[:SID]
    Silent,           // silent:SID
    Delay,            // delay:MS[:SID]
    BlockNrc,         // block-nrc:ADDRESS:NRC[:TIMES]
    BlockSilent,      // block-silent:ADDRESS[:TIMES]
    BlockChecksum,    // block-checksum:ADDRESS[:TIMES]
    DropCf,           // drop-cf:N
    BadSn,            // bad-sn:N
    FcWait,           // fc-wait:COUNT:MS
    FcOverflow,       // fc-overflow
    TransferExitCrc,  // transfer-exit-crc
  };
  Kind kind = Kind::Nrc;
  std::string text;  // as written
  uint32_t address = 0;
  uint32_t count = 0;  // COUNT, TIMES or N (0 = until cleared where that applies)
  uint32_t ms = 0;
  uint8_t nrc = 0;
  std::optional<uint8_t> sid;
};

// Longest fault file we read and longest line in it.
constexpr size_t kMaxFaultLines = 1000;
constexpr size_t kMaxFaultLineLength = 200;

// The forms with an example each, one per line, for error messages and help.
const char* FaultForms();

// False with the reason when `text` is not one of the forms or a number is out of range.
bool ParseFault(const std::string& text, Fault* out, std::string* why);
// One fault per line; '#' starts a comment, blank lines are skipped. False with
// "FILE:LINE: 'fault': reason" (or why the file cannot be read).
bool LoadFaultFile(const std::string& path, std::vector<Fault>* out, std::string* error);

// Faults of the ISO-TP transport (they need an IsoTpServer).
bool IsTransportFault(const Fault& fault);

// Applies a fault. A transport fault needs `tp`; without one it is not applied and
// false is returned.
bool ApplyFault(const Fault& fault, UdsServer& uds, IsoTpServer* tp);

}  // namespace ecusim
