/*
 * Parses INI-style ECU profiles into a UdsServerConfig and builds seed-to-key functions backed by
 * a key-generator library. ParseEcuProfile walks the lines, tracks the current section and fills a
 * working copy of the config plus side tables for DIDs, DTCs and the key library path. Only after
 * every line has passed and a trial UdsServer has been built from the copy does it overwrite the
 * caller's config. LoadEcuProfile reads the file under a size check and passes its directory for
 * resolving a relative library path. KeyLibraryFunction wraps GenerateKeyBounded in a KeyFunction
 * that turns a 4-byte seed into a 4-byte key.
 */
#include "tools/ecusim/EcuProfile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "security/SeedKeyLibrary.h"

namespace ecusim {

namespace {

// Strips spaces, tabs and carriage returns, so CRLF files parse like LF files; an all-blank string
// gives "".
std::string Trim(const std::string& s) {
  const char* blanks = " \t\r";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A hex number of at most `digits` digits, optional "0x".
bool ParseHex(std::string text, size_t digits, uint32_t* out) {
  // The prefix is stripped only when digits follow, so "0x" alone fails on 'x'. Example: ("0x1A",
  // 2) gives 26, while ("123", 2) fails on its length.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text = text.substr(2);
  }
  if (text.empty() || text.size() > digits) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<uint32_t>(std::stoi(std::string(1, c), nullptr, 16));
  }
  *out = v;
  return true;
}

// Hex bytes: blank-separated groups, each an even number of digits ("01 02", "0102").
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out, std::string* why) {
  // Groups are split on space, tab or comma: "0x0102, 03" gives 01 02 03. *out is written only on
  // success.
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) ++pos;
    if (pos >= text.size()) break;
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != ',') ++end;
    std::string group = text.substr(pos, end - pos);
    if (group.size() > 2 && group[0] == '0' && (group[1] == 'x' || group[1] == 'X')) {
      group = group.substr(2);
    }
    if (group.size() % 2 != 0) {
      *why = "hex group '" + group + "' has an odd number of digits";
      return false;
    }
    for (size_t i = 0; i < group.size(); i += 2) {
      uint32_t b = 0;
      if (!ParseHex(group.substr(i, 2), 2, &b)) {
        *why = "'" + group + "' is not hex";
        return false;
      }
      bytes.push_back(static_cast<uint8_t>(b));
      // Checked after each byte, so a value stops at kMaxProfileDidBytes bytes however the groups
      // are laid out.
      if (bytes.size() > kMaxProfileDidBytes) {
        *why = "more than " + std::to_string(kMaxProfileDidBytes) + " bytes";
        return false;
      }
    }
    pos = end;
  }
  *out = std::move(bytes);
  return true;
}

// Case-insensitive; *out is left unchanged for an unrecognised word.
bool ParseBool(const std::string& v, bool* out) {
  const std::string l = Lower(v);
  if (l == "yes" || l == "true" || l == "1" || l == "on") {
    *out = true;
  } else if (l == "no" || l == "false" || l == "0" || l == "off") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// "default extended", "programming, extended", "all".
bool ParseSessions(const std::string& v, uint8_t* out, std::string* why) {
  // Words split on blanks and commas are ORed into a bit set, so repeats are harmless and "default
  // all" equals "all". An empty value ends with "no session named".
  uint8_t bits = 0;
  std::string word;
  auto take = [&]() {
    if (word.empty()) return true;
    const std::string l = Lower(word);
    word.clear();
    if (l == "default")
      bits |= kSessionBitDefault;
    else if (l == "programming")
      bits |= kSessionBitProgramming;
    else if (l == "extended")
      bits |= kSessionBitExtended;
    else if (l == "all")
      bits |= kSessionBitsAll;
    else {
      *why = "unknown session '" + l + "' (use default, programming, extended or all)";
      return false;
    }
    return true;
  };
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!take()) return false;
    } else {
      word += c;
    }
  }
  // The last word has no separator after it and is taken here.
  if (!take()) return false;
  if (bits == 0) {
    *why = "no session named";
    return false;
  }
  *out = bits;
  return true;
}

// Bytes 0x20 to 0x7E only; an empty string passes, so callers check emptiness themselves.
bool PrintableAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// None holds until the first header; a key there is refused.
enum class Kind { None, Ecu, Service, Routine, Did, Dtcs };

struct Section {
  Kind kind = Kind::None;
  uint32_t id = 0;
  // Header line, used to point a DID section's missing value at its header rather than at the next
  // section.
  int line = 0;
};

}  // namespace

// Lines are blank, comments starting with ';' or '#', [section] headers, or key = value pairs for
// the current section. Any failure returns at once with "name:line: cause" and leaves *config
// untouched.
bool ParseEcuProfile(const std::string& text, const std::string& name, const std::string& baseDir,
                     UdsServerConfig* config, std::string* error) {
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    *error = name + ":" + std::to_string(lineNo) + ": " + why;
    return false;
  };
  // Checked before any line is read; lineNo 0 is not used in this message.
  if (text.size() > kMaxProfileBytes) {
    lineNo = 0;
    *error = name + ": larger than " + std::to_string(kMaxProfileBytes) + " bytes";
    return false;
  }
  // All edits go to this copy, so *config changes only at the very end.
  UdsServerConfig c = *config;
  // Seed levels already offered by the config; a profile can only refer to them, never add one.
  std::set<uint8_t> levels;
  for (const SecurityLevelConfig& l : c.securityLevels) levels.insert(l.seedLevel);
  // Level 0 means no security; any other must be a known seed level. The error lists the offered
  // ones in hex, such as "01 03".
  auto parseLevel = [&](const std::string& v, uint8_t* out) {
    uint32_t level = 0;
    if (!ParseHex(v, 2, &level)) return fail("security level '" + v + "' is not a hex byte");
    if (level != 0 && levels.count(static_cast<uint8_t>(level)) == 0) {
      std::string offered;
      for (uint8_t l : levels) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "%s%02X", offered.empty() ? "" : " ", l);
        offered += buf;
      }
      return fail("security level '" + v + "' is not a seed level of the ECU (" + offered +
                  "; 0 = none)");
    }
    *out = static_cast<uint8_t>(level);
    return true;
  };

  std::map<uint16_t, DidDefinition> dids;
  std::map<uint16_t, bool> didHasValue;
  std::vector<DtcRecord> dtcs;
  // Tells an absent [dtcs] section, which keeps the config's DTCs, from an empty one, which clears
  // them.
  bool dtcSection = false;
  std::set<std::string> seenSections;
  std::set<std::string> seenKeys;  // "section\nkey"
  std::string keyLibrary;
  Section sec;
  std::string sectionName;

  // Runs at every new header and after the last line; reading didHasValue by [] adds a false entry
  // for a DID seen for the first time.
  auto endSection = [&]() {
    if (sec.kind == Kind::Did && !didHasValue[static_cast<uint16_t>(sec.id)]) {
      lineNo = sec.line;
      return fail("[" + sectionName + "] has no value (give value = hex bytes or text = ...)");
    }
    return true;
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    ++lineNo;
    // Measured before trimming, so trailing blanks and a carriage return count toward the limit.
    if (end - pos > kMaxProfileLine) {
      return fail("line longer than " + std::to_string(kMaxProfileLine) + " characters");
    }
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    // Comments are recognised only at the start of a line; ';' or '#' inside a value is kept.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail("section header without ']'");
      // The previous section is checked before sectionName is overwritten, so its error names that
      // section.
      if (!endSection()) return false;
      sectionName = Trim(line.substr(1, line.size() - 2));
      const std::string lower = Lower(sectionName);
      // Repeats are found in lower case, so [ECU] after [ecu] is refused.
      if (!seenSections.insert(lower).second) return fail("section [" + sectionName + "] repeated");
      sec = Section{};
      sec.line = lineNo;
      // The first word picks the kind and the rest is its argument: "service 27" gives word
      // "service" and argument "27".
      const size_t blank = lower.find(' ');
      const std::string word = lower.substr(0, blank);
      const std::string arg = blank == std::string::npos ? "" : Trim(lower.substr(blank + 1));
      uint32_t id = 0;
      if (word == "ecu" && arg.empty()) {
        sec.kind = Kind::Ecu;
      } else if (word == "dtcs" && arg.empty()) {
        sec.kind = Kind::Dtcs;
        dtcSection = true;
      } else if (word == "service") {
        if (!ParseHex(arg, 2, &id)) return fail("[service XX] needs a hex service identifier");
        sec.kind = Kind::Service;
      } else if (word == "routine") {
        if (!ParseHex(arg, 4, &id)) return fail("[routine XXXX] needs a hex routine identifier");
        sec.kind = Kind::Routine;
      } else if (word == "did") {
        if (!ParseHex(arg, 4, &id)) return fail("[did XXXX] needs a hex data identifier");
        if (dids.size() >= kMaxProfileDids) {
          return fail("more than " + std::to_string(kMaxProfileDids) + " DIDs");
        }
        sec.kind = Kind::Did;
        // The entry is made at the header, so it counts toward kMaxProfileDids and stores its own
        // identifier.
        dids[static_cast<uint16_t>(id)].did = static_cast<uint16_t>(id);
      } else {
        return fail("unknown section [" + sectionName +
                    "] (use [ecu], [service XX], [routine XXXX], [did XXXX], [dtcs])");
      }
      // Stays 0 for [ecu] and [dtcs], which take no argument.
      sec.id = id;
      continue;
    }
    // Splits at the first '=', so a value may itself contain '='.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    const std::string rawKey = Trim(line.substr(0, eq));
    const std::string key = Lower(rawKey);
    std::string value = Trim(line.substr(eq + 1));
    if (key.empty()) return fail("empty key");
    if (sec.kind == Kind::None) return fail("'" + key + "' before the first section");
    // Keys are unique per section; in [dtcs] the key is the DTC code, so the same code written
    // twice the same way is refused.
    if (!seenKeys.insert(Lower(sectionName) + "\n" + key).second) {
      return fail("'" + key + "' given twice in [" + sectionName + "]");
    }
    auto unknownKey = [&](const char* allowed) {
      return fail("unknown key '" + key + "' in [" + sectionName + "] (" + allowed + ")");
    };

    switch (sec.kind) {
      case Kind::Ecu: {
        if (key == "vin" || key == "serial_number" || key == "part_number" ||
            key == "software_version") {
          if (value.empty() || value.size() > 64 || !PrintableAscii(value)) {
            return fail(key + " must be 1 to 64 printable ASCII characters");
          }
          if (key == "vin")
            c.vin = value;
          else if (key == "serial_number")
            c.serialNumber = value;
          else if (key == "part_number")
            c.partNumber = value;
          else
            c.softwareVersion = value;
        } else if (key == "s3_ms") {
          // At most six digits, so stoul cannot overflow; zero is refused after conversion.
          if (value.empty() || value.size() > 6 ||
              value.find_first_not_of("0123456789") != std::string::npos) {
            return fail("s3_ms must be a number of milliseconds, 1 to 999999");
          }
          c.s3Ms = static_cast<uint32_t>(std::stoul(value));
          if (c.s3Ms == 0) return fail("s3_ms must be above 0");
        } else if (key == "key_library") {
          if (value.empty() || value.size() > 1024) return fail("key_library needs a file path");
          keyLibrary = value;
        } else {
          return unknownKey(
              "vin, serial_number, part_number, software_version, s3_ms, key_library");
        }
        break;
      }
      case Kind::Service:
      case Kind::Routine: {
        // Indexing adds an entry when the identifier has none; an entry from the base config is
        // edited in place, so unset keys keep their earlier values.
        AccessRule& rule = sec.kind == Kind::Service
                               ? c.serviceAccess[static_cast<uint8_t>(sec.id)]
                               : c.routineAccess[static_cast<uint16_t>(sec.id)];
        std::string why;
        if (key == "sessions") {
          if (!ParseSessions(value, &rule.sessions, &why)) return fail(why);
        } else if (key == "security") {
          if (!parseLevel(value, &rule.securityLevel)) return false;
        } else {
          return unknownKey("sessions, security");
        }
        break;
      }
      case Kind::Did: {
        DidDefinition& d = dids[static_cast<uint16_t>(sec.id)];
        std::string why;
        if (key == "value" || key == "text") {
          // The flag is shared by both keys, so a second value or text is refused whichever came
          // first.
          if (didHasValue[d.did]) return fail("give either value or text, not both");
          if (key == "value") {
            if (!ParseHexBytes(value, &d.value, &why)) return fail("value: " + why);
          } else {
            // One pair of surrounding quotes is removed: text = "AB" stores the two bytes 41 42.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
              value = value.substr(1, value.size() - 2);
            }
            if (value.size() > kMaxProfileDidBytes || !PrintableAscii(value)) {
              return fail("text must be up to " + std::to_string(kMaxProfileDidBytes) +
                          " printable ASCII characters");
            }
            d.value.assign(value.begin(), value.end());
          }
          // Catches value = with no hex groups and text = "" alike.
          if (d.value.empty()) return fail(key + " is empty (a DID holds at least one byte)");
          didHasValue[d.did] = true;
        } else if (key == "writable") {
          if (!ParseBool(value, &d.writable)) return fail("writable must be yes or no");
        } else if (key == "read_sessions") {
          if (!ParseSessions(value, &d.read.sessions, &why)) return fail(why);
        } else if (key == "write_sessions") {
          if (!ParseSessions(value, &d.write.sessions, &why)) return fail(why);
        } else if (key == "read_security") {
          if (!parseLevel(value, &d.read.securityLevel)) return false;
        } else if (key == "write_security") {
          if (!parseLevel(value, &d.write.securityLevel)) return false;
        } else {
          return unknownKey(
              "value, text, writable, read_sessions, read_security, write_sessions, "
              "write_security");
        }
        break;
      }
      case Kind::Dtcs: {
        uint32_t code = 0;
        uint32_t status = 0;
        // The key is the code: "0x123456 = 0x2F" stores DTC 0x123456 with status 0x2F.
        if (!ParseHex(rawKey, 6, &code)) {
          return fail("DTC '" + rawKey + "' is not a 3-byte hex code");
        }
        if (!ParseHex(value, 2, &status)) return fail("status '" + value + "' is not a hex byte");
        if (dtcs.size() >= kMaxProfileDtcs) {
          return fail("more than " + std::to_string(kMaxProfileDtcs) + " DTCs");
        }
        dtcs.push_back({code, static_cast<uint8_t>(status)});
        break;
      }
      case Kind::None:
        break;
    }
  }
  if (!endSection()) return false;

  // The config's earlier extra DIDs are dropped even when the profile defines none; the map hands
  // the new ones over in ascending identifier order.
  c.extraDids.clear();
  for (auto& [id, d] : dids) c.extraDids.push_back(std::move(d));
  if (dtcSection) c.dtcs = std::move(dtcs);
  if (!keyLibrary.empty()) {
    std::filesystem::path p(keyLibrary);
    // Resolved against the profile's directory; with no base directory a relative path stays
    // relative to the working directory.
    if (p.is_relative() && !baseDir.empty()) p = std::filesystem::path(baseDir) / p;
    p = p.lexically_normal();
    std::error_code ec;
    // The error_code form reports a missing or unreadable path as not a file instead of throwing.
    if (!std::filesystem::is_regular_file(p, ec)) {
      *error = name + ": key_library '" + p.string() + "' is not a file";
      return false;
    }
    // The directory is passed with a trailing '/', as KeyLibraryFunction expects.
    c.keyFunction = KeyLibraryFunction(p.parent_path().string() + "/", p.filename().string());
  }
  // Whatever the lines allow one by one must also fit together (a DID value longer
  // than an answer may be, a rule naming a service the ECU does not have).
  try {
    // The constructor's checks cover what single lines cannot, and its invalid_argument text
    // becomes the error with the "ecusim: " prefix removed; other exceptions pass through.
    UdsServer trial(c);
  } catch (const std::invalid_argument& e) {
    std::string why = e.what();
    if (why.rfind("ecusim: ", 0) == 0) why = why.substr(8);
    *error = name + ": " + why;
    return false;
  }
  *config = std::move(c);
  return true;
}

// The size is checked before opening, so an oversized file is never read; a short read is caught
// by comparing gcount with the size.
bool LoadEcuProfile(const std::string& path, UdsServerConfig* config, std::string* error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    *error = path + ": cannot read the profile (" + ec.message() + ")";
    return false;
  }
  if (size > kMaxProfileBytes) {
    *error = path + ": larger than " + std::to_string(kMaxProfileBytes) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open the profile";
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  if (static_cast<size_t>(in.gcount()) != size) {
    *error = path + ": read error";
    return false;
  }
  // A bare file name gives an empty base, leaving a relative library path to the working
  // directory.
  const std::string base = std::filesystem::path(path).parent_path().string();
  return ParseEcuProfile(text, path, base, config, error);
}

// Directory and file name are captured by copy, so the function outlives its arguments. The seed
// goes in big-endian, and the key level minus one is passed as the seed level: key level 0x02 asks
// for seed level 0x01.
KeyFunction KeyLibraryFunction(const std::string& directory, const std::string& fileName) {
  return [directory, fileName](uint32_t seed, uint8_t keyLevel) -> std::optional<uint32_t> {
    const std::array<uint8_t, 4> seedBytes{
        static_cast<uint8_t>(seed >> 24), static_cast<uint8_t>(seed >> 16),
        static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
    std::array<uint8_t, 64> key{};
    uint32_t keySize = 0;
    // The library is asked with the seed level, as the tester asks it.
    const uint8_t seedLevel = static_cast<uint8_t>(keyLevel - 1);
    const TSeedKeyOutcome outcome = GenerateKeyBounded(
        directory, fileName, seedBytes.data(), 4, seedLevel, nullptr, key.data(),
        static_cast<uint32_t>(key.size()), &keySize, kProfileKeyTimeoutMs, nullptr);
    // A failed call, a timeout past kProfileKeyTimeoutMs, or fewer than 4 key bytes gives no key,
    // with the cause on stderr; from a longer key only the first 4 bytes are used, big-endian.
    if (outcome != TSeedKeyOutcome::Key || keySize < 4) {
      std::fprintf(
          stderr, "ecusim: key library %s%s gave no 4-byte key: %s\n", directory.c_str(),
          fileName.c_str(),
          outcome == TSeedKeyOutcome::Key ? "key too short" : SeedKeyOutcomeText(outcome).c_str());
      return std::nullopt;
    }
    return (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) |
           uint32_t{key[3]};
  };
}

}  // namespace ecusim
