// The commands for configured services: "services" (list, write the sample
// module) and "service" (send configured services and check their responses).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TUDSDataManage;
class TServiceCom;

namespace cli {

class Target;

void RegisterServiceCommands(CLI::App& app);

// Loads a module configuration file; null with the reason in *AError.
std::unique_ptr<TUDSDataManage> LoadModuleFile(const std::string& AFile, std::string* AError);

// What sending one configured service gave.
struct ServiceOutcome {
  bool ok = false;     // sent, and the response matches what the service expects
  std::string error;   // why not, in words ("" when ok)
  int32_t result = 0;  // the client's result code of the request (0 = answered)
  std::vector<uint8_t> request, response;
  bool answered = false;                   // false for a service that expects no response
  std::vector<std::string> names, values;  // the decoded response parameters
};

// Sends one configured service over the target's client, checks the answer against
// the expected response and its mask and decodes the response parameters. APrint
// receives the lines the command line shows (the request before it goes out).
ServiceOutcome RunConfiguredService(Target& t, TServiceCom& AService,
                                    const std::function<void(const std::string&)>& APrint);

}  // namespace cli
