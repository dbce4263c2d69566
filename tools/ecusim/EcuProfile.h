// ECU profiles: behaviour switches of the simulated ECU read from a small INI file —
// which sessions and security levels services, DIDs and routines need, DIDs with
// stored values, the DTC table, identification strings and the seed-to-key algorithm
// (built in, or a key-generator library of the tester's kind).
//
// Everything read is bounded (file size, line length, counts, value lengths). A bad
// file is refused as a whole with "FILE:LINE: cause" and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/ecusim/UdsServer.h"

namespace ecusim {

constexpr size_t kMaxProfileBytes = 256 * 1024;
constexpr size_t kMaxProfileLine = 4096;
constexpr size_t kMaxProfileDids = 256;
constexpr size_t kMaxProfileDidBytes = 1024;
constexpr size_t kMaxProfileDtcs = 512;
// A key library that has not answered by then counts as giving no key.
constexpr uint32_t kProfileKeyTimeoutMs = 2000;

// Applies the profile text to *config. `name` is used in messages, `baseDir` resolves
// a relative key-library path. False with the reason in *error; *config is untouched.
bool ParseEcuProfile(const std::string& text, const std::string& name, const std::string& baseDir,
                     UdsServerConfig* config, std::string* error);
// Reads the file and applies it (see ParseEcuProfile).
bool LoadEcuProfile(const std::string& path, UdsServerConfig* config, std::string* error);

// The expected key computed by a key-generator library (directory ending in '/', file
// name): the 4-byte seed and the seed level go in, the first 4 key bytes come out.
KeyFunction KeyLibraryFunction(const std::string& directory, const std::string& fileName);

}  // namespace ecusim
