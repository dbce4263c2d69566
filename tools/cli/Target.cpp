/*
 * Opens a diagnostic target for the command line: a host with its bus, optional recordings, an
 * optional in-process simulated ECU on CAN, CAN FD, DoIP or LIN, and a UDS client that is either
 * built here or taken from a diagnostic module. Open chooses the path by bus, and it or
 * AttachModule ends in FinishOpen, which applies the ECU faults, hooks frame printing and
 * registers OnTx and OnRx on the client. OnTx remembers each request's service ID so that OnRx
 * keeps only final answers in lastResponse_, guarded by lastMu_. Print and Progress share
 * printMu_, so a progress line on a terminal is ended before any other output. The destructor
 * releases client, module, ECU and host in order.
 */
#include "tools/cli/Target.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "host/SteadyClock.h"
#include "host/Ulomformatdef.h"
#include "tools/ecusim/CanEcu.h"
#include "tools/ecusim/DoipEntity.h"
#include "tools/ecusim/EcuProfile.h"
#include "tools/ecusim/LinEcu.h"
#include "tools/ecusim/MemoryImage.h"
#include "transport/DoipMessages.h"
#include "transport/IsoTpRegistry.h"
#include "uds/CanUdsService.h"
#include "uds/ErrorComment.h"
#include "uds/EthernetUdsService.h"
#include "uds/LinUdsService.h"
#include "uds/ResultText.h"
#include "uds/DiagModuleRegistry.h"
#include "services/UDSDataManage.h"
#include "flows/Udiagglobaldef.h"
#include "ui/ModuleController.h"

namespace cli {

struct Target::Ecu {
  std::unique_ptr<ecusim::CanEcu> can;
  std::unique_ptr<ecusim::UdsServer> doipServer;
  std::unique_ptr<ecusim::DoipEntity> doip;
  std::unique_ptr<ecusim::LinEcu> lin;
  // Open builds the simulated ECU of one bus path only, so the first non-null member is the
  // in-process server. Returns null when no simulated ECU runs.
  ecusim::UdsServer* Uds() const {
    if (can) return &can->Uds();
    if (doipServer) return doipServer.get();
    if (lin) return &lin->Uds();
    return nullptr;
  }
};

bool ParseBus(const std::string& text, Bus* bus) {
  // Leaves *bus untouched and returns false for any text other than the four bus names.
  if (text == "can") *bus = Bus::Can;
  else if (text == "canfd") *bus = Bus::CanFd;
  else if (text == "doip") *bus = Bus::Doip;
  else if (text == "lin") *bus = Bus::Lin;
  else return false;
  return true;
}

const char* BusName(Bus bus) {
  switch (bus) {
    case Bus::Can: return "CAN";
    case Bus::CanFd: return "CAN FD";
    case Bus::Doip: return "DoIP";
    case Bus::Lin: return "LIN";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

std::string Hex(const uint8_t* data, size_t n, size_t limit) {
  // Three bytes 10 01 FF with limit 2 give "10 01 ... (3 bytes)". The 4-byte buffer fits two
  // digits and the terminator.
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n && i < limit; ++i) {
    std::snprintf(buf, sizeof(buf), "%02X", data[i]);
    if (i) s += ' ';
    s += buf;
  }
  if (n > limit) s += " ... (" + std::to_string(n) + " bytes)";
  return s;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
  // The product's own rule for typed hex text, so the console and the command line
  // read the same text as the same bytes.
  return HexTextToBytes(text, *out);
}

std::string DescribeResponse(const std::vector<uint8_t>& resp) {
  // 0x7F followed by at least a service ID and an NRC is taken as negative. Any other non-empty
  // reply is taken as positive, and its service is the first byte minus 0x40: 0x50 gives service
  // 0x10.
  if (resp.size() >= 3 && resp[0] == 0x7F) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), "negative response to service 0x%02X: 0x%02X ", resp[1],
                  resp[2]);
    return buf + GetErrorComment(resp[2]);
  }
  if (!resp.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "positive response to service 0x%02X", resp[0] - 0x40);
    return buf;
  }
  return "no data";
}

std::string ResultText(int32_t code) { return UdsResultText(code); }

bool SuppressesPositiveResponse(const std::vector<uint8_t>& req) {
  // The suppress bit is bit 7 of the second byte, and it counts only for the services listed. So
  // 3E 80 gives true and 22 80 gives false.
  if (req.size() < 2 || (req[1] & 0x80) == 0) return false;
  switch (req[0]) {
    case 0x10:
    case 0x11:
    case 0x27:
    case 0x28:
    case 0x29:
    case 0x2C:
    case 0x31:
    case 0x3E:
    case 0x83:
    case 0x85:
    case 0x86:
    case 0x87:
      return true;
    default:
      return false;
  }
}

uint32_t Target::ComputeKey(uint32_t seed, uint8_t level) {
  return ecusim::UdsServer::ComputeKey(seed, level);
}

std::vector<uint8_t> Target::LastResponse() {
  // Returns a copy taken under the lock, because OnRx may replace the stored answer from another
  // thread.
  std::lock_guard<std::mutex> g(lastMu_);
  return lastResponse_;
}

double Target::Seconds() const {
  // Seconds since Open reset t0Us_, as shown in the "[   1.234]" prefix of each printed line.
  return static_cast<double>(SteadyNowUs() - t0Us_) / 1e6;
}

void Target::Print(const std::string& line) {
  // Quiet targets print nothing here. Otherwise any open progress line is ended under the same
  // lock first, so the line starts on a fresh row.
  if (options_.quiet) return;
  std::lock_guard<std::mutex> g(printMu_);
  EndProgressLine();
  std::printf("[%8.3f] %s\n", Seconds(), Escape(line).c_str());
  std::fflush(stdout);
}

void Target::Progress(const std::string& line, bool final) {
  std::lock_guard<std::mutex> g(printMu_);
  // When standard error is not a terminal, each progress update becomes its own line, so logs hold
  // no carriage returns.
  if (::isatty(::fileno(stderr)) != 0) {
    // A terminal: one line rewritten in place, ended before any other output.
    std::fprintf(stderr, "\r%s", line.c_str());
    progressOpen_ = true;
    // A final update ends the line at once; otherwise the next Print or Progress call decides how
    // it ends.
    if (final) EndProgressLine();
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

void Target::EndProgressLine() {
  // Only the caller holding printMu_ may call this, since progressOpen_ is not atomic.
  if (!progressOpen_) return;
  std::fputs("\n", stderr);
  std::fflush(stderr);
  progressOpen_ = false;
}

namespace {
// DoIP reports carry their message kind as result; only the others are failures.
bool IsInformational(ISO_TP_RESAULT AResult) {
  return AResult == 0 || AResult == 236 || AResult == 240 || AResult == 245 || AResult == 249;
}
}  // namespace

void Target::OnTx(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t* data,
                  uint32_t len, ISO_TP_RESAULT result, void*) {
  // Every sent request's service ID is kept so that OnRx can classify the answers against it.
  if (len > 0) lastRequestSid_.store(data[0]);
  // Transfer data blocks are shown with their first bytes only.
  const size_t limit = (len > 0 && data[0] == 0x36) ? 10 : 48;
  Print("-> " + Hex(data, len, limit) +
        (IsInformational(result) ? "" : "  [" + ResultText(result) + "]"));
}

void Target::OnRx(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t* data,
                  uint32_t len, ISO_TP_RESAULT result, void*) {
  if (result == 240) return;  // DoIP positive acknowledgement of the request
  // The final answer of a request (neither a response-pending one nor a negative
  // response to another service, which the client does not take either).
  const TUdsAnswerKind kind = ClassifyUdsAnswer(lastRequestSid_.load(), data, len);
  // Only a final answer with result 0 or 249 is stored, so a response-pending or foreign answer
  // never replaces the one LastResponse returns.
  if ((result == 0 || result == 249) && kind == TUdsAnswerKind::Final) {
    std::lock_guard<std::mutex> g(lastMu_);
    lastResponse_.assign(data, data + len);
  }
  // Result 241 is printed as a DoIP negative acknowledgement, with the text of its first byte, and
  // is not shown as a UDS answer.
  if (result == 241) {
    Print("<- DoIP negative acknowledgement " + Hex(data, len) + ": " +
          (len > 0 ? GetNegativeCodeString(data[0]) : std::string()));
    return;
  }
  std::string extra;
  // A negative response gets the NRC's text appended: 7F 22 31 shows the comment for NRC 0x31.
  if (len >= 3 && data[0] == 0x7F) {
    extra = "  (" + GetErrorComment(data[2]) + ")";
  }
  // An answer to some other service is still printed, marked as ignored, so the trace shows it
  // even though it was not stored.
  if ((result == 0 || result == 249) && kind == TUdsAnswerKind::Foreign) {
    char buf[80];
    std::snprintf(buf, sizeof(buf), "  [ignored: not an answer to service 0x%02X]",
                  lastRequestSid_.load());
    extra += buf;
  }
  Print("<- " + Hex(data, len) + extra +
        (IsInformational(result) ? "" : "  [" + ResultText(result) + "]"));
}

void Target::OnFrame(const TLIBCANFD* frame) { Print("   " + frame->ToString()); }

// Resets the clock and builds a fresh host, log sink and ECU holder, and registers the host
// through SetLomHost; the destructor undoes that registration.
bool Target::Open(const TargetOptions& options, std::string* error) {
  options_ = options;
  t0Us_ = SteadyNowUs();
  host_ = std::make_unique<lomhost::HostServices>(4);
  log_ = std::make_unique<HostLog>(*host_);
  SetLomHost(host_.get());
  ecu_ = std::make_unique<Ecu>();

  if (options.bus == Bus::Doip || options.bus == Bus::Lin) {
    if (!(options.bus == Bus::Doip ? OpenDoip(error) : OpenLin(error))) return false;
    // DoIP and LIN have their own open paths. With a module client they return before FinishOpen,
    // which AttachModule runs later.
    return options.moduleClient || FinishOpen(error);
  }
  const bool fd = options.bus == Bus::CanFd;
  const std::string& ch = options.channel;
  // An empty channel and "virtual" both mean the in-process bus, the only one that gets a
  // simulated CAN ECU.
  bool virtual_bus = ch.empty() || ch == "virtual";
  if (!virtual_bus) {
    lomhost::CanChannelSpec spec;
    if (!lomhost::ParseCanChannelSpec(ch, &spec, error)) {
      // For socketcan: and udpmc channels the parser's own error is kept. Any other text gets a
      // message listing the CAN channel forms.
      if (ch.rfind("socketcan:", 0) != 0 && ch.rfind("udpmc", 0) != 0) {
        *error = "unknown channel '" + ch +
                 "' (use virtual, socketcan:IFACE or udpmc[:GROUP[:PORT]] for CAN)";
      }
      return false;
    }
    // The parsed channel is mapped as channel 0, the channel the client and ApplyToConfiguration
    // use.
    if (!host_->MapChannel(0, spec, error)) return false;
  }
  const std::pair<const std::string*, lomhost::TraceFormat> recordings[] = {
      {&options.pcapPath, lomhost::TraceFormat::Pcap},
      {&options.ascPath, lomhost::TraceFormat::Asc},
      {&options.candumpPath, lomhost::TraceFormat::Candump}};
  // Each recording path given starts its own recording, and the first one that fails ends Open.
  for (const auto& [path, format] : recordings) {
    if (!path->empty() && !host_->StartRecording(*path, format, error)) return false;
  }
  if (virtual_bus && options.simulatedEcu) {
    ecusim::IsoTpServerConfig tp;
    tp.canFd = fd;
    // The simulated ECU receives on the tester's request ID and answers on the response ID, the
    // reverse of the client. Its DLC code is 15 (64 bytes) on CAN FD and 8 on classic CAN.
    tp.txDlc = fd ? 15 : 8;
    tp.rxId = options.requestId;
    tp.txId = options.responseId;
    tp.funcId = options.functionalId;
    ecusim::UdsServerConfig uds;
    // A given block length wins; otherwise CAN FD uses 0xFFF and classic CAN keeps the config's
    // default.
    if (options.ecuBlockLength != 0) uds.maxBlockLength = options.ecuBlockLength;
    else if (fd) uds.maxBlockLength = 0xFFF;
    if (!options.ecuProfile.empty() && !ecusim::LoadEcuProfile(options.ecuProfile, &uds, error)) {
      return false;
    }
    try {
      // A constructor exception becomes an error message instead of escaping Open.
      ecu_->can = std::make_unique<ecusim::CanEcu>(host_->Bus(), tp, uds);
    } catch (const std::exception& e) {
      *error = std::string("simulated ECU: ") + e.what();
      return false;
    }
  }
  // A module client is attached later, so Open stops here without FinishOpen; a target without a
  // client finishes now.
  if (options.moduleClient) return true;
  if (options.noClient) return FinishOpen(error);
  auto client = std::make_unique<TCANUDSService>(0, fd ? 1 : 0, fd ? 15 : 8, options.requestId,
                                                 true, options.responseId, true,
                                                 options.functionalId, true);
  // A non-zero FErroCode after construction means no ISO-TP engine could be had, and Open fails
  // with its result text.
  if (client->FErroCode != 0) {
    *error = "no ISO-TP engine available (" + ResultText(client->FErroCode) + ")";
    return false;
  }
  client_ = std::move(client);
  return FinishOpen(error);
}

bool Target::FinishOpen(std::string* error) {
  // Faults are applied first, so a fault that cannot apply fails before any handler is registered.
  // The frame handler is registered only on the CAN buses with --frames, and trace callbacks only
  // when a client exists.
  if (!ApplyEcuFaults(error)) return false;
  if ((options_.bus == Bus::Can || options_.bus == Bus::CanFd) && options_.printFrames) {
    host_->AppManager()->RegisterCANFDRxEvent(
        "cli", MakeCANFDRxEvent<Target, &Target::OnFrame>(this), 0);
    frameHandler_ = true;
  }
  return client_ == nullptr || RegisterTrace();
}

bool Target::AttachModule(int32_t AHandle, std::string* error) {
  std::shared_ptr<IUDS_Service> client;
  if (options_.bus == Bus::Doip) {
    // A DoIP module client must connect and activate routing before use. A null client for the
    // handle is reported by the check below.
    auto eth = lomraw_get_ethernet_uds_object(AHandle);
    if (eth) {
      eth->SetFunctionalTargetAddress(options_.functionalTarget);
      if (!ConnectDoip(*eth, error)) return false;
    }
    client = eth;
  } else if (options_.bus == Bus::Lin) {
    auto lin = lomraw_get_lin_uds_object(AHandle);
    // The LIN client is prepared the same way OpenLin prepares its own.
    if (lin) lin->PrepareDiagnostic();
    client = lin;
  } else {
    client = lomraw_get_can_uds_object(AHandle);
  }
  if (!client) {
    *error = "no diagnostic module with handle " + std::to_string(AHandle);
    return false;
  }
  client_ = std::move(client);
  return FinishOpen(error);
}

bool Target::OpenModule(std::string* error) {
  std::error_code ec;
  // mkdtemp replaces the XXXXXX suffix in place, so afterwards pattern holds the name of the
  // directory it created.
  std::string pattern =
      (std::filesystem::temp_directory_path(ec) / "fennick-module-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot create a temporary module directory";
    return false;
  }
  moduleDir_ = pattern;
  // The module's data goes under the temporary directory, which the destructor removes.
  host_->Paths().SetDynamicPath(moduleDir_);
  controller_ = std::make_unique<TModuleController>(Basic_Normal, &host_->Loop());
  // The hook writes the target's options into the module's configuration through
  // ApplyToConfiguration.
  controller_->SetConfigurationHook(
      [this](TUDSDataManage& AModule) { ApplyToConfiguration(AModule); });
  controller_->SetAnnounceTransportRefresh(false);
  if (!controller_->LoadIni()) {
    *error = "the diagnostic module cannot be created";
    return false;
  }
  // Attaching also runs FinishOpen, so faults and trace hooks apply to the module's client just as
  // to an own client.
  return AttachModule(controller_->UDSHandle(), error);
}

void Target::ApplyToConfiguration(TUDSDataManage& AModule) const {
  T_TP_Para& tp = *AModule.FTPPara;
  T_Service_Para& sp = *AModule.FServicePara;
  const bool doip = options_.bus == Bus::Doip;
  // LIN and DoIP are tested before falling back to BUS_CAN, so only Bus::Can reaches the last
  // branch.
  tp.FBusType = options_.bus == Bus::CanFd ? BUS_CANFD
                : options_.bus == Bus::Lin ? BUS_LIN
                : doip                     ? BUS_DOIP
                                           : BUS_CAN;
  // What a client of the target's own has: channel 0, standard identifiers,
  // DLC up to 64 bytes on CAN FD, no BRS, no STmin or block size, fill 0xAA.
  tp.FChn = 0;
  tp.FRequestID = static_cast<int32_t>(options_.requestId);
  tp.FResponseID = static_cast<int32_t>(options_.responseId);
  tp.FFunctionID = static_cast<int32_t>(options_.functionalId);
  // All three identifiers are 11-bit, matching the 0x7FF limit of the --tx-id, --rx-id and
  // --func-id options.
  tp.FRequestIDType = tp.FResponseIDType = tp.FFunctionIDType = "Standard";
  tp.FFDMaxDLC = 15;
  tp.FFDBrsEnable = 0;
  tp.FFilledByte = 0xAA;
  tp.FSTMin = 0;
  tp.FEnableUserTxSTMin = false;
  tp.FTxSTMin = 0;
  tp.FBlockSize = 0;
  tp.FNAD = options_.nad;
  tp.FDiagRunWithNormalScheduleTable = false;
  // doipHost_ and doipPort_ are the values OpenDoip chose; only the DoIP path sets them.
  tp.FDUTIP = doipHost_;
  tp.FDUTPort = doipPort_;
  tp.FTesterIP = "";  // any local address
  tp.FTesterPort = 0;
  tp.FEthRequestID = options_.testerAddress;
  tp.FEthResponseID = options_.ecuAddress;
  tp.FEthFunctionalRequestID = options_.functionalAddress;
  // The clients' own defaults unless the options give the times.
  sp.FP2Timeout = options_.p2Ms > 0 ? options_.p2Ms : doip ? 1000 : 150;
  sp.FP2Extended = options_.p2StarMs > 0 ? options_.p2StarMs : doip ? 3000 : 5000;
  sp.FS3ServerTime = 3000;
  sp.FS3ClientTime = 3000;
  // The one LIN interval option sets both the request and the response interval.
  sp.FLINReqIntervalMs = options_.linIntervalMs;
  sp.FLINResIntervalMs = options_.linIntervalMs;
  sp.FLINResRetryTimes = 1;
}

bool Target::RegisterTrace() {
  // Times of 0 leave the client's defaults in place.
  if (options_.p2Ms > 0) client_->tp_set_p2_timeout(options_.p2Ms);
  if (options_.p2StarMs > 0) client_->tp_set_p2_extended(options_.p2StarMs);
  auto* base = dynamic_cast<TUDSServiceBase*>(client_.get());
  // Only clients derived from TUDSServiceBase take the pending limits and trace callbacks; other
  // clients still count as successfully set up.
  if (base == nullptr) return true;
  base->SetMaxResponsePending(options_.maxPending);
  base->SetResponsePendingTimeout(options_.pendingTimeoutMs);
  SERVICE_TranslateCompleted_Recall_Obj_Analysis tx, rx;
  // Captureless lambdas convert to plain function pointers. Data carries this, and each lambda
  // casts it back to call the member.
  tx.Code = [](void* o, int32_t a, int32_t b, uint8_t c, int32_t d, int32_t e, uint64_t f,
               const uint8_t* g, uint32_t h, ISO_TP_RESAULT i, void* j) {
    static_cast<Target*>(o)->OnTx(a, b, c, d, e, f, g, h, i, j);
  };
  tx.Data = this;
  rx.Code = [](void* o, int32_t a, int32_t b, uint8_t c, int32_t d, int32_t e, uint64_t f,
               const uint8_t* g, uint32_t h, ISO_TP_RESAULT i, void* j) {
    static_cast<Target*>(o)->OnRx(a, b, c, d, e, f, g, h, i, j);
  };
  rx.Data = this;
  base->Service_Register_Tx_Completed_Recall_Internal_WithAnalysis(tx);
  base->Service_Register_Rx_Completed_Recall_Internal_WithAnalysis(rx);
  return true;
}

bool Target::OpenDoip(std::string* error) {
  // The default host is the loopback address, where the simulated entity listens.
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  const std::string& ch = options_.channel;
  if (!ch.empty() && ch != "virtual") {
    // doip:HOST:PORT
    const std::string prefix = "doip:";
    const size_t colon = ch.rfind(':');
    // rfind takes the last colon, so "doip:ecu:13400" gives host "ecu" and port "13400".
    // "doip:ecu" fails because its last colon is the prefix's own, and "doip:ecu:" fails because
    // no digits follow.
    if (ch.rfind(prefix, 0) != 0 || colon <= prefix.size() || colon + 1 >= ch.size()) {
      *error = "unknown channel '" + ch + "' (use doip:HOST:PORT for DoIP)";
      return false;
    }
    host = ch.substr(prefix.size(), colon - prefix.size());
    const std::string digits = ch.substr(colon + 1);
    char* end = nullptr;
    const unsigned long p = std::strtoul(digits.c_str(), &end, 10);
    // The port must be all digits, used in full, and within 1 to 65535, so "0", "70000" and "+5"
    // are all refused.
    if (digits.find_first_not_of("0123456789") != std::string::npos || *end != '\0' || p == 0 ||
        p > 65535) {
      *error = "bad port in '" + ch + "'";
      return false;
    }
    port = static_cast<uint16_t>(p);
  } else if (options_.simulatedEcu) {
    ecusim::UdsServerConfig uds;
    if (options_.ecuBlockLength != 0) uds.maxBlockLength = options_.ecuBlockLength;
    if (!options_.ecuProfile.empty() &&
        !ecusim::LoadEcuProfile(options_.ecuProfile, &uds, error)) {
      return false;
    }
    ecusim::DoipEntityConfig cfg;
    // cfg.port is 0, and the client then connects to whatever port Port() reports after the entity
    // is built.
    cfg.port = 0;
    cfg.udpDiscovery = false;
    cfg.logicalAddress = options_.ecuAddress;
    cfg.functionalTesterAddress = options_.functionalAddress;
    if (options_.functionalTarget != 0) cfg.functionalTargetAddress = options_.functionalTarget;
    try {
      ecu_->doipServer = std::make_unique<ecusim::UdsServer>(uds);
      ecu_->doip = std::make_unique<ecusim::DoipEntity>(*ecu_->doipServer, cfg);
    } catch (const std::exception& e) {
      *error = std::string("simulated DoIP entity: ") + e.what();
      return false;
    }
    port = ecu_->doip->Port();
  } else {
    *error = "DoIP needs --channel doip:HOST:PORT when no simulated ECU runs";
    return false;
  }
  // Recorded before the module check, so ApplyToConfiguration and ConnectDoip can use them for a
  // module client too.
  doipHost_ = host;
  doipPort_ = port;
  // With a module client, only the address is kept here; AttachModule connects later.
  if (options_.moduleClient) return true;
  auto client = std::make_unique<TEthernetUDSService>(0);
  if (client->CreateResult() != 0) {
    *error = "no DoIP transport available (" + ResultText(client->CreateResult()) + ")";
    return false;
  }
  client->SetTCPDUTPara(host, port);
  client->SetIDPara(options_.testerAddress, options_.ecuAddress, options_.functionalAddress);
  client->SetFunctionalTargetAddress(options_.functionalTarget);
  // Only P2 is set here; P2* and the pending limits follow in RegisterTrace through FinishOpen.
  if (options_.p2Ms > 0) client->tp_set_p2_timeout(options_.p2Ms);
  if (!ConnectDoip(*client, error)) return false;
  client_ = std::move(client);
  return true;
}

bool Target::ConnectDoip(TEthernetUDSService& client, std::string* error) {
  const std::string& host = doipHost_;
  const uint16_t port = doipPort_;
  // Connection comes first, then routing activation; a failure of either leaves the client unused.
  const int32_t c = client.Connect();
  if (c != 0) {
    *error = "cannot connect to the DoIP entity at " + host + ":" + std::to_string(port) + " (" +
             ResultText(c) + ")";
    return false;
  }
  const int32_t r = client.Active_Routing(0x00);
  if (r != 0) {
    // A refused activation shows the entity's response code when the client has one (code >= 0),
    // and the call's own result otherwise.
    const int32_t code = client.LastRoutingActivationCode();
    if (code >= 0) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "routing activation refused: response code 0x%02X (", code);
      *error = buf + std::string(GetResponseString(static_cast<uint8_t>(code))) + ")";
    } else {
      *error = "routing activation failed (" + std::to_string(r) + " " + ResultText(r) + ")";
    }
    return false;
  }
  Print("connected to DoIP entity " + host + ":" + std::to_string(port) + ", routing active");
  return true;
}

bool Target::OpenLin(std::string* error) {
  // Any channel other than empty or "virtual" is refused, because LIN runs on the host's LIN bus
  // only.
  if (!options_.channel.empty() && options_.channel != "virtual") {
    *error = "LIN runs on the virtual LIN bus only (no --channel)";
    return false;
  }
  if (options_.simulatedEcu) {
    ecusim::LinEcuConfig cfg;
    cfg.nad = options_.nad;
    ecusim::UdsServerConfig uds;
    if (options_.ecuBlockLength != 0) uds.maxBlockLength = options_.ecuBlockLength;
    if (!options_.ecuProfile.empty() &&
        !ecusim::LoadEcuProfile(options_.ecuProfile, &uds, error)) {
      return false;
    }
    try {
      ecu_->lin = std::make_unique<ecusim::LinEcu>(host_->LinBus(), cfg, uds);
    } catch (const std::exception& e) {
      *error = std::string("simulated LIN ECU: ") + e.what();
      return false;
    }
  }
  if (options_.moduleClient) return true;
  // The client addresses the node by the same NAD the simulated LIN ECU was given.
  auto client = std::make_unique<TLINUDSService>(0, options_.nad);
  client->SetReqIntervalDefaultTime(options_.linIntervalMs);
  client->SetResIntervalDefaultTime(options_.linIntervalMs);
  client->PrepareDiagnostic();
  client_ = std::move(client);
  return true;
}

std::vector<uint8_t> Target::EcuMemory(uint32_t address, uint32_t length) const {
  ecusim::UdsServer* uds = ecu_ ? ecu_->Uds() : nullptr;
  if (uds == nullptr) return {};
  // An unreadable range gives an empty vector, and so does a target without a simulated ECU.
  return uds->ReadMemory(address, length).value_or(std::vector<uint8_t>{});
}

bool Target::ApplyEcuFaults(std::string* error) {
  if (options_.ecuFaults.empty()) return true;
  ecusim::UdsServer* uds = ecu_ ? ecu_->Uds() : nullptr;
  // Faults need a simulated ECU, which exists only on the virtual channel without --no-ecu.
  if (uds == nullptr) {
    *error = "--ecu-fault needs the in-process ECU (virtual channel, no --no-ecu)";
    return false;
  }
  // Only the CAN ECU has an ISO-TP server. On DoIP and LIN, tp is null, and a fault that needs it
  // makes ApplyFault return false.
  ecusim::IsoTpServer* tp = ecu_->can ? &ecu_->can->Tp() : nullptr;
  for (const ecusim::Fault& f : options_.ecuFaults) {
    if (!ecusim::ApplyFault(f, *uds, tp)) {
      *error = "fault '" + f.text + "' needs ISO-TP (CAN or CAN FD), not " + BusName(options_.bus);
      return false;
    }
    // Each applied fault is printed, so the run's trace shows which faults were active.
    Print("ECU fault: " + f.text);
  }
  return true;
}

bool Target::DumpEcuFlash(const std::string& path, std::string* error) const {
  ecusim::UdsServer* uds = ecu_ ? ecu_->Uds() : nullptr;
  if (uds == nullptr) {
    *error = "--ecu-dump needs the in-process ECU";
    return false;
  }
  return ecusim::DumpMemoryImage(path, *uds, error);
}

Target::Target() = default;

Target::~Target() {
  if (frameHandler_ && host_) {
    // The same Target and OnFrame pair identifies the handler that FinishOpen registered.
    host_->AppManager()->UnregisterCANFDRxEvent(MakeCANFDRxEvent<Target, &Target::OnFrame>(this));
  }
  if (client_ != nullptr && options_.bus == Bus::Doip) {
    // On DoIP, client_ holds a TEthernetUDSService from OpenDoip or AttachModule, which is
    // disconnected before release.
    static_cast<TEthernetUDSService*>(client_.get())->DisConnect();
  }
  // The client and the module controller are released before their temporary directory is removed.
  client_.reset();
  controller_.reset();
  if (!moduleDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(moduleDir_, ec);
  }
  if (ecu_) ecu_.reset();
  // The ISO-TP engines are deleted after the clients and the simulated ECU that used them.
  iso_can_tp_delete_all();
  if (host_) {
    // Recording stops, and the host is unregistered and its log sink removed, before the host
    // itself is released.
    host_->Bus().StopRecording();
    SetLomHost(nullptr);
    log_.reset();
    host_.reset();
  }
}

}  // namespace cli
