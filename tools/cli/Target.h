// What the command line talks to: a host (virtual bus, SocketCAN channels), an
// optional in-process simulated ECU, and the UDS client of the chosen bus, with
// a readable trace of requests and responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lomhost/services/LomHostServices.h"
#include "tools/cli/Output.h"
#include "tools/ecusim/Faults.h"
#include "uds/UdsService.h"

class TEthernetUDSService;
class TUDSDataManage;
class TModuleController;

namespace cli {

enum class Bus { Can, CanFd, Doip, Lin };

bool ParseBus(const std::string& text, Bus* bus);
const char* BusName(Bus bus);

struct TargetOptions {
  Bus bus = Bus::Can;
  // "" or "virtual" (in-process bus), "socketcan:IFACE", "doip:HOST:PORT".
  std::string channel;
  bool simulatedEcu = true;  // attach the in-process ECU (virtual bus / local DoIP entity)
  uint32_t requestId = 0x7E0, responseId = 0x7E8, functionalId = 0x7DF;
  uint16_t testerAddress = 0x0E80, ecuAddress = 0x1001, functionalAddress = 0x0E81;
  // DoIP functional target address (0 = functional requests use functionalAddress).
  uint16_t functionalTarget = 0;
  uint8_t nad = 0x34;
  int32_t linIntervalMs = 30;  // LIN request and response interval
  uint32_t ecuBlockLength = 0;  // 0 = the ECU's default maxNumberOfBlockLength
  std::string ecuProfile;       // profile file of the simulated ECU ("" = none)
  int32_t p2Ms = 0, p2StarMs = 0;  // 0 = client defaults
  // Response-pending policy of the client (count; total ms, 0 = no total limit).
  int32_t maxPending = TResponsePendingPolicy::kDefaultMaxCount;
  int32_t pendingTimeoutMs = TResponsePendingPolicy::kDefaultTotalMs;
  // Bus recordings ("" = none): pcap, ASC and candump log, from the tester's side
  // (what it sends is Tx).
  std::string pcapPath, ascPath, candumpPath;
  bool printFrames = false;
  bool quiet = false;
  std::vector<ecusim::Fault> ecuFaults;  // injected into the in-process ECU
  // The client comes from a diagnostic module (AttachModule) instead of being
  // made by the target.
  bool moduleClient = false;
  // No UDS client at all: the caller sends frames of its own through Can().
  bool noClient = false;
};

class Target {
 public:
  // Builds everything; false with a message when the bus or channel cannot be used.
  bool Open(const TargetOptions& options, std::string* error);
  Target();
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  IUDS_Service& Client() { return *client_; }
  // The application's CAN side of the host: frames sent through it reach the
  // virtual bus or a mapped interface, as the client's do.
  TAppManager& Can() { return *host_->AppManager(); }
  // Blocks until the frames queued on the virtual bus so far are delivered.
  bool FlushBus() { return host_->Bus().Flush(); }
  // With moduleClient: takes the client of the bus from the diagnostic module
  // AHandle (whose settings ApplyToConfiguration filled) and connects it as
  // Open does for a client of its own. False with a message.
  bool AttachModule(int32_t AHandle, std::string* error);
  // Writes the bus, channel, identifiers, addresses and timing of the options
  // into a module's transport and service settings.
  void ApplyToConfiguration(TUDSDataManage& AModule) const;
  // With moduleClient: makes module 0 through a module controller in a private
  // temporary data directory of the target's host and attaches its client.
  bool OpenModule(std::string* error);
  // Seed-to-key of the simulated ECU's documented algorithm.
  static uint32_t ComputeKey(uint32_t seed, uint8_t level);
  // Bytes the in-process ECU holds at an address (empty without one).
  std::vector<uint8_t> EcuMemory(uint32_t address, uint32_t length) const;
  // Writes the in-process ECU's whole flash to a binary file; false with the reason
  // (no in-process ECU, file not writable).
  bool DumpEcuFlash(const std::string& path, std::string* error) const;
  double Seconds() const;
  void Print(const std::string& line);
  // A progress line on stderr: rewritten in place on a terminal (and ended before the
  // next Print), one full line per call otherwise.
  void Progress(const std::string& line, bool final);
  // The last response the client received (a negative one included).
  std::vector<uint8_t> LastResponse();

 private:
  void OnTx(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t*, uint32_t,
            ISO_TP_RESAULT, void*);
  void OnRx(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t*, uint32_t,
            ISO_TP_RESAULT, void*);
  void OnFrame(const TLIBCANFD* frame);
  bool OpenDoip(std::string* error);
  bool ConnectDoip(TEthernetUDSService& client, std::string* error);
  bool FinishOpen(std::string* error);
  bool OpenLin(std::string* error);
  bool RegisterTrace();
  bool ApplyEcuFaults(std::string* error);
  void EndProgressLine();  // with printMu_ held

  TargetOptions options_;
  std::unique_ptr<lomhost::HostServices> host_;
  std::unique_ptr<HostLog> log_;  // the host's errors and warnings on stderr
  struct Ecu;
  std::unique_ptr<Ecu> ecu_;
  std::unique_ptr<TModuleController> controller_;  // OpenModule's module
  std::string moduleDir_;                          // its temporary data directory
  std::shared_ptr<IUDS_Service> client_;
  std::string doipHost_ = "127.0.0.1";
  uint16_t doipPort_ = 0;
  std::mutex printMu_;
  // Service identifier of the last request sent: a negative response to another
  // service is not taken as its answer.
  std::atomic<uint8_t> lastRequestSid_{0};
  bool progressOpen_ = false;  // guarded by printMu_
  std::mutex lastMu_;
  std::vector<uint8_t> lastResponse_;  // guarded by lastMu_
  uint64_t t0Us_ = 0;
  bool frameHandler_ = false;
};

std::string Hex(const uint8_t* data, size_t n, size_t limit = 48);
// Parses "10 03", "1003", "0x10,0x03" by the product's hex text rule (an odd
// digit group splits from the front: "123" is 12 03); false on anything else.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out);
// "7F 22 31 -> negative response: requestOutOfRange" style decoding.
std::string DescribeResponse(const std::vector<uint8_t>& resp);
std::string ResultText(int32_t code);
// A request of a service whose sub-function may carry the suppressPosRspMsgIndicationBit,
// with the bit set: only a negative answer may come.
bool SuppressesPositiveResponse(const std::vector<uint8_t>& req);

}  // namespace cli
