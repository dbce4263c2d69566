// fennick db: import a PDX/ODX database, list its variants and services, and
// send a database service with the response decoded into named physical values.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "database/DiagDataObjects.h"
#include "tools/cli/Options.h"

namespace cli {

// Adds "db import|variants|services|send"; AExitCode is set when one of them ran.
void AddDbCommand(CLI::App& AApp, int& AExitCode);

// The database module: the host's data directory and the module's index.
struct DbOptions {
  std::string module;
  int32_t index = 100;
  std::string variant;  // index, short name or long name ("" = the first)
  bool verbose = false;
};

// Converts a PDX package or ODX file and caches it in the module's directory;
// false with the reason. AProgress prints the conversion's progress lines.
bool DbImport(const DbOptions& AOptions, const std::string& AFile, bool AProgress,
              std::string* ACache, std::vector<std::string>* AVariants, std::string* AError);

struct DbVariant {
  std::string shortName, longName, type;
  std::vector<std::string> services;  // short names
};
// The variants of the imported database; false with the reason.
bool DbVariants(const DbOptions& AOptions, std::vector<DbVariant>* AVariants, std::string* AError);

struct DbSendRequest {
  DbOptions db;
  Common common;  // bus, channel, timing; CAN identifiers only where given
  bool txGiven = false, rxGiven = false, funcGiven = false;
  bool functional = false;
  std::string service;                   // short name or identifier
  std::vector<std::string> assignments;  // PARAM=VALUE, physical values
};

struct DbSendOutcome {
  int rc = 1;          // 0 positive response (or sent without one), 1 failed, 2 bad request
  std::string error;   // why, in words (rc 2, or a failure before the request went out)
  bool sent = false;   // the target opened and the request went out
  int32_t result = 0;  // the client's result code
  std::string serviceName;
  std::vector<uint8_t> request, response;
  bool answered = false;  // a response came (false for services without one)
  bool negative = false;
  bool decoded = false;            // the response matches the database's definition
  std::vector<TSignalNode> nodes;  // the decoded response
};

// Applies the variant to a database module's services, builds the service's
// request from the values, sends it over a target of its own and decodes the
// response into the tree of named values. APrint receives the lines the command
// line shows before the answer.
DbSendOutcome DbSend(const DbSendRequest& ARequest,
                     const std::function<void(const std::string&)>& APrint);

}  // namespace cli
