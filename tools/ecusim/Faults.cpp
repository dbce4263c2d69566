/*
 * Turns fault descriptions such as "nrc:0x27:0x35:1" into Fault values and applies them to the
 * simulated UDS and ISO-TP servers. ParseFault splits a description at colons, looks up the form
 * in kForms to check how many values it has, then reads each value under its own name and range
 * into the Fault. LoadFaultFile runs this over every line of a file with size, line-count and
 * comment handling, and adds the faults only when all lines pass. ApplyFault hands each kind to
 * one setter of UdsServer or IsoTpServer and refuses transport faults when no ISO-TP server is
 * given. FaultForms builds the help text.
 */
#include "tools/ecusim/Faults.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ecusim {

namespace {

// Empty parts are kept ("nrc::1" gives "nrc", "", "1"), and text without a colon gives one part,
// so the result is never empty.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    // On the last part colon is npos, and the count npos - start takes the rest of the text.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

// A number in hex with 0x or in decimal, within [lo, hi]; false with the reason.
bool Number(const std::string& text, const char* what, uint64_t lo, uint64_t hi, uint64_t* out,
            std::string* why) {
  // "0x" counts as a prefix only when digits follow; the bare "0x" fails as a decimal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // At most ten digits, which fits in uint64_t in either base, so strtoull cannot overflow before
  // the range check.
  if (digits.empty() ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
          std::string::npos ||
      digits.size() > 10) {
    *why = std::string(what) + " '" + text + "' is not a number (decimal or 0x hex)";
    return false;
  }
  const uint64_t v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (v < lo || v > hi) {
    std::ostringstream s;
    s << what << " '" << text << "' is out of range (" << lo << " to " << hi << ")";
    *why = s.str();
    return false;
  }
  *out = v;
  return true;
}

// The allowed count of values after the form's name, bounds inclusive.
struct Form {
  const char* name;
  Fault::Kind kind;
  size_t minArgs;
  size_t maxArgs;
};

constexpr Form kForms[] = {
    {"nrc", Fault::Kind::Nrc, 2, 3},
    {"pending", Fault::Kind::Pending, 2, 3},
    {"silent", Fault::Kind::Silent, 1, 1},
    {"delay", Fault::Kind::Delay, 1, 2},
    {"block-nrc", Fault::Kind::BlockNrc, 2, 3},
    {"block-silent", Fault::Kind::BlockSilent, 1, 2},
    {"block-checksum", Fault::Kind::BlockChecksum, 1, 2},
    {"drop-cf", Fault::Kind::DropCf, 1, 1},
    {"bad-sn", Fault::Kind::BadSn, 1, 1},
    {"fc-wait", Fault::Kind::FcWait, 2, 2},
    {"fc-overflow", Fault::Kind::FcOverflow, 0, 0},
    {"transfer-exit-crc", Fault::Kind::TransferExitCrc, 0, 0},
};

constexpr uint64_t kMaxCount = 100000;
// Ten minutes, the upper bound for every MS and GAP_MS value.
constexpr uint64_t kMaxMs = 600000;
// Consecutive frames of the longest response the ISO-TP server sends.
constexpr uint64_t kMaxFrameNumber = IsoTpServer::kMaxResponseLength;

}  // namespace

// Built once on the first call; the returned pointer stays valid for the rest of the program.
const char* FaultForms() {
  static const std::string text = [] {
    struct Row {
      const char* form;
      const char* meaning;
      const char* example;
    };
    constexpr Row kRows[] = {
        {"nrc:SID:NRC[:COUNT]", "answer 7F SID NRC (COUNT times, else always)", "nrc:0x27:0x35:1"},
        {"pending:COUNT:GAP_MS[:SID]", "COUNT response-pending answers GAP_MS apart",
         "pending:3:100:0x31"},
        {"silent:SID", "never answer the service", "silent:0x3E"},
        {"delay:MS[:SID]", "delay every answer (of SID) by MS", "delay:400:0x22"},
        {"block-nrc:ADDRESS:NRC[:TIMES]", "refuse the block's first TransferData",
         "block-nrc:0x1000:0x72"},
        {"block-silent:ADDRESS[:TIMES]", "leave the block's first TransferData unanswered",
         "block-silent:0x1000"},
        {"block-checksum:ADDRESS[:TIMES]", "report a wrong checksum for the block",
         "block-checksum:0x1000:1"},
        {"drop-cf:N", "swallow consecutive frame N of the next response", "drop-cf:2"},
        {"bad-sn:N", "wrong sequence number in consecutive frame N", "bad-sn:1"},
        {"fc-wait:COUNT:MS", "COUNT flow-control WAIT frames MS apart", "fc-wait:2:50"},
        {"fc-overflow", "answer every first frame with FC overflow", "fc-overflow"},
        {"transfer-exit-crc", "wrong CRC-32 in the TransferExit answer", "transfer-exit-crc"},
    };
    std::string out;
    char line[200];
    for (const Row& r : kRows) {
      // Columns are padded to fixed widths; snprintf cuts a row longer than the 200-byte buffer.
      std::snprintf(line, sizeof(line), "  %-31s %-49s e.g. %s\n", r.form, r.meaning, r.example);
      out += line;
    }
    out += "  (numbers in decimal or 0x hex; drop-cf, bad-sn and fc-* need CAN or CAN FD)\n";
    return out;
  }();
  return text.c_str();
}

// *out and the rest of the parse are reached only when the name and value count are right; each
// value is then checked in order and the first bad one gives the reason.
bool ParseFault(const std::string& text, Fault* out, std::string* why) {
  if (text.size() > kMaxFaultLineLength) {
    *why = "longer than " + std::to_string(kMaxFaultLineLength) + " characters";
    return false;
  }
  const std::vector<std::string> parts = Split(text);
  const Form* form = nullptr;
  for (const Form& f : kForms) {
    // The name must match exactly, in lower case.
    if (parts[0] == f.name) form = &f;
  }
  if (form == nullptr) {
    *why = "unknown fault '" + parts[0] + "'";
    return false;
  }
  const size_t args = parts.size() - 1;
  // Example: "silent" alone has 0 values against 1 and fails with "'silent' takes 1 values, not
  // 0".
  if (args < form->minArgs || args > form->maxArgs) {
    *why = std::string("'") + form->name + "' takes " +
           (form->minArgs == form->maxArgs
                ? std::to_string(form->minArgs)
                : std::to_string(form->minArgs) + " or " + std::to_string(form->maxArgs)) +
           " values, not " + std::to_string(args);
    return false;
  }
  Fault f;
  f.kind = form->kind;
  f.text = text;
  uint64_t v = 0;
  // The value at position i (1-based) with its name and range, stored by `set`.
  const auto get = [&](size_t i, const char* what, uint64_t lo, uint64_t hi, auto set) {
    // An optional value that was not given leaves its field as default-initialised; required
    // positions are already ensured by minArgs.
    if (i > args) return true;
    if (!Number(parts[i], what, lo, hi, &v, why)) return false;
    set(v);
    return true;
  };
  const auto sid = [&](size_t i) {
    // Any request service identifier; 7F is the negative response itself.
    if (i <= args && (parts[i] == "0x7F" || parts[i] == "0x7f" || parts[i] == "127")) {
      *why = "SID '" + parts[i] + "' is the negative response identifier, not a service";
      return false;
    }
    // For pending and delay the SID is optional, and f.sid is set only when one is given.
    return get(i, "SID", 0x01, 0xFF, [&](uint64_t x) { f.sid = static_cast<uint8_t>(x); });
  };
  const auto nrc = [&](size_t i) {
    return get(i, "NRC", 0x01, 0xFF, [&](uint64_t x) { f.nrc = static_cast<uint8_t>(x); });
  };
  const auto count = [&](size_t i, const char* what, uint64_t hi) {
    // Every count is at least 1; only the upper bound differs by form.
    return get(i, what, 1, hi, [&](uint64_t x) { f.count = static_cast<uint32_t>(x); });
  };
  const auto ms = [&](size_t i, const char* what, uint64_t lo) {
    // The lower bound differs by form: a pending gap or an FC wait may be 0 ms, a delay must be at
    // least 1 ms.
    return get(i, what, lo, kMaxMs, [&](uint64_t x) { f.ms = static_cast<uint32_t>(x); });
  };
  const auto address = [&](size_t i) {
    return get(i, "ADDRESS", 0, 0xFFFFFFFFu,
               [&](uint64_t x) { f.address = static_cast<uint32_t>(x); });
  };
  // The && chains stop at the first bad value, whose reason stays in *why.
  bool ok = true;
  switch (f.kind) {
    case Fault::Kind::Nrc:
      ok = sid(1) && nrc(2) && count(3, "COUNT", kMaxCount);
      if (ok && f.nrc == 0x78) {
        *why = "NRC 0x78 is response pending; use pending:COUNT:GAP_MS[:SID]";
        ok = false;
      }
      break;
    case Fault::Kind::Pending:
      ok = count(1, "COUNT", kMaxCount) && ms(2, "GAP_MS", 0) && sid(3);
      break;
    case Fault::Kind::Silent:
      ok = sid(1);
      break;
    case Fault::Kind::Delay:
      ok = ms(1, "MS", 1) && sid(2);
      break;
    case Fault::Kind::BlockNrc:
      // Block faults hit once unless TIMES is given.
      f.count = 1;
      ok = address(1) && nrc(2) && count(3, "TIMES", kMaxCount);
      if (ok && f.nrc == 0x78) {
        *why = "NRC 0x78 is response pending, not a refusal";
        ok = false;
      }
      break;
    case Fault::Kind::BlockSilent:
    case Fault::Kind::BlockChecksum:
      f.count = 1;
      ok = address(1) && count(2, "TIMES", kMaxCount);
      break;
    case Fault::Kind::DropCf:
    case Fault::Kind::BadSn:
      // N can reach the length of the longest ISO-TP response, which bounds how many consecutive
      // frames a response can have.
      ok = count(1, "N", kMaxFrameNumber);
      break;
    case Fault::Kind::FcWait:
      ok = count(1, "COUNT", 1000) && ms(2, "MS", 0);
      break;
    case Fault::Kind::FcOverflow:
    case Fault::Kind::TransferExitCrc:
      break;
  }
  // *out is written only when every value passed.
  if (!ok) return false;
  *out = f;
  return true;
}

// Existing entries in *out are kept; the file's faults are appended only when every line parses.
bool LoadFaultFile(const std::string& path, std::vector<Fault>* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  // The whole file, read up to one byte past the largest file of allowed lines.
  constexpr size_t kMaxBytes = kMaxFaultLines * (kMaxFaultLineLength + 2);
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxBytes) {
    *error = path + ": larger than " + std::to_string(kMaxBytes) + " bytes";
    return false;
  }
  std::vector<Fault> faults;
  std::istringstream lines(text);
  std::string line;
  size_t number = 0;
  // getline splits on '\n', so a '\r' stays on the line, counts toward its length and is trimmed
  // afterwards.
  while (std::getline(lines, line)) {
    if (++number > kMaxFaultLines) {
      *error = path + ": more than " + std::to_string(kMaxFaultLines) + " lines";
      return false;
    }
    if (line.size() > kMaxFaultLineLength) {
      *error = path + ":" + std::to_string(number) + ": line longer than " +
               std::to_string(kMaxFaultLineLength) + " characters";
      return false;
    }
    // '#' starts a comment anywhere on the line; blank and comment-only lines are skipped but
    // still counted for line numbers.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    Fault f;
    std::string why;
    if (!ParseFault(line, &f, &why)) {
      *error = path + ":" + std::to_string(number) + ": '" + line + "': " + why;
      return false;
    }
    faults.push_back(f);
  }
  out->insert(out->end(), faults.begin(), faults.end());
  return true;
}

// These four act on ISO-TP frames and need an IsoTpServer; the other kinds go to the UDS server.
bool IsTransportFault(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::DropCf:
    case Fault::Kind::BadSn:
    case Fault::Kind::FcWait:
    case Fault::Kind::FcOverflow:
      return true;
    default:
      return false;
  }
}

// Returns false only for a transport fault without an ISO-TP server, and then nothing is applied.
// Nrc and Silent dereference sid, which their forms make required.
bool ApplyFault(const Fault& f, UdsServer& uds, IsoTpServer* tp) {
  if (IsTransportFault(f) && tp == nullptr) return false;
  switch (f.kind) {
    case Fault::Kind::Nrc:
      uds.SetForcedNrc(*f.sid, f.nrc, f.count);
      break;
    case Fault::Kind::Pending:
      // Pending and delay pass the optional SID as given, unset when the description had none.
      uds.SetResponsePending(f.count, f.ms, f.sid);
      break;
    case Fault::Kind::Silent:
      uds.SetNoAnswer(*f.sid, true);
      break;
    case Fault::Kind::Delay:
      uds.SetAnswerDelay(f.ms, f.sid);
      break;
    case Fault::Kind::BlockNrc:
      uds.SetBlockFault(f.address, UdsServer::BlockFault::NegativeResponse, f.count, f.nrc);
      break;
    case Fault::Kind::BlockSilent:
      uds.SetBlockFault(f.address, UdsServer::BlockFault::Silence, f.count);
      break;
    case Fault::Kind::BlockChecksum:
      uds.SetBlockFault(f.address, UdsServer::BlockFault::WrongChecksum, f.count);
      break;
    case Fault::Kind::DropCf:
      tp->DropConsecutiveFrame(f.count);
      break;
    case Fault::Kind::BadSn:
      tp->CorruptSequenceNumber(f.count);
      break;
    case Fault::Kind::FcWait:
      tp->SetFlowControlWait(f.count, f.ms);
      break;
    case Fault::Kind::FcOverflow:
      tp->SetFlowControlOverflow(true);
      break;
    case Fault::Kind::TransferExitCrc:
      uds.SetTransferExitWrongCrc(true);
      break;
  }
  return true;
}

}  // namespace ecusim
