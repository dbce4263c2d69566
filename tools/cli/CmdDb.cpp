// fennick db: the ODX database of a database module.
//   fennick db import FILE.pdx --module DIR     convert through pdbparser, cache as .ppdx
//   fennick db variants --module DIR            the variants of the cached database
//   fennick db services [--variant V]           the services of a variant
//   fennick db send SERVICE [--variant V] [PARAM=VALUE...] [--bus ...]
//                                               request from the database, response decoded
// The exit code is 0 only on success (for send: a positive response).
#include "tools/cli/CmdDb.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "database/DBDiagService.h"
#include "database/OdxImpl.h"
#include "host/DiagnosticUtils.h"
#include "lomhost/services/LomHostServices.h"
#include "services/Parameters.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"
#include "tools/cli/Target.h"

namespace fs = std::filesystem;

namespace cli {
namespace {

// A host for the database commands: the module directory below DIR, log lines
// of level 1 and 2 (or all with --verbose) on stderr.
class DbHost {
 public:
  // AErrors, when given, collects the error lines too (it must outlive the host).
  explicit DbHost(const DbOptions& AOptions, bool AProgress = false,
                  std::vector<std::string>* AErrors = nullptr) {
    // The module directory is set before the sink and the global host are installed, so every
    // module path the host gives out afterwards is based on AOptions.module.
    host_.Paths().SetDynamicPath(AOptions.module);
    // The lambda captures the options by value and AErrors by pointer; sink_ keeps the returned
    // handle so the destructor removes exactly this sink.
    sink_ = host_.AddLogSink([AOptions, AProgress, AErrors](const std::string& AText,
                                                            int32_t ALevel) {
      // Only level 1 (error) lines are collected, at most 16 of them, so a failing import in
      // DbImport yields a bounded reason string.
      if (AErrors != nullptr && ALevel == 1 && AErrors->size() < 16) AErrors->push_back(AText);
      // Errors and warnings always print, to stderr with a prefix. With AProgress, levels 3 and 4
      // print too, to stdout without a prefix. --verbose or the global Verbose() lets every level
      // through. Example: a level-3 line with AProgress set goes to stdout as it is.
      if (ALevel <= 2 || AOptions.verbose || Verbose() || (AProgress && ALevel <= 4))
        std::fprintf(ALevel <= 2 ? stderr : stdout, "%s%s\n",
                     ALevel == 1 ? "error: " : (ALevel == 2 ? "warning: " : ""),
                     Escape(AText).c_str());
    });
    // The host becomes the process-wide one for this object's lifetime, so database calls made
    // meanwhile log through the sink above.
    SetLomHost(&host_);
  }
  // Teardown runs in reverse: the global host is cleared first, so nothing logs into a sink that
  // is about to be removed.
  ~DbHost() {
    SetLomHost(nullptr);
    host_.RemoveLogSink(sink_);
  }
  // Makes this host the global one again after something else replaced it, as DbSend does once its
  // target is closed.
  void Install() { SetLomHost(&host_); }

 private:
  lomhost::HostServices host_;
  int sink_ = 0;
};

// The newest ".ppdx" of the module directory.
std::string FindCache(int32_t AIndex) {
  const std::string dir = GetDiagnosticConfigurationDirectory(AIndex);
  std::string best;
  fs::file_time_type bestTime{};
  std::error_code ec;
  // With the error_code overload, a missing or unreadable directory gives an empty range, so the
  // result is an empty string rather than an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || !IsParsedPdxDBFile(e.path().string())) continue;
    const auto t = e.last_write_time(ec);
    // The first candidate is always taken because best is still empty; the strict comparison then
    // keeps the first file met among equal times.
    if (best.empty() || t > bestTime) {
      best = e.path().string();
      bestTime = t;
    }
  }
  return best;
}

bool OpenDatabase(TOdxImpl& AOdx, const DbOptions& AOptions, std::string* AError) {
  const std::string cache = FindCache(AOptions.index);
  // An empty result means no parsed database file exists yet in the module's directory.
  if (cache.empty()) {
    *AError = "no imported database in " + GetDiagnosticConfigurationDirectory(AOptions.index) +
              " (run 'fennick db import' first)";
    return false;
  }
  if (!AOdx.LoadPdxOdxDatabase(cache)) {
    *AError = "cannot open " + cache;
    return false;
  }
  return true;
}

// The command-line form: the same open, with the reason printed as one error line.
bool OpenDatabase(TOdxImpl& AOdx, const DbOptions& AOptions) {
  std::string error;
  if (OpenDatabase(AOdx, AOptions, &error)) return true;
  std::fprintf(stderr, "error: %s\n", error.c_str());
  return false;
}

// Variant by index, short name or long name; the first one when none is given.
int32_t FindVariant(TOdxImpl& AOdx, const std::string& AName, std::string* AError) {
  const std::vector<std::string> names = AOdx.GetDiagVariantList();
  // No name means the first variant, index 0, when there is one; otherwise -1 and a reason.
  if (AName.empty()) {
    if (names.empty()) *AError = "the database has no variant";
    return names.empty() ? -1 : 0;
  }
  // Each index is tested against the long name from the list, the variant's short name and its
  // decimal index, and the first index with any match wins. Example: with names A, B, C, AName "2"
  // returns 2, unless A or B is itself named "2".
  for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i) {
    TDiagServicePackage* v = AOdx.GetDiagVariant(i);
    if (AName == names[static_cast<size_t>(i)] || (v != nullptr && AName == v->FShortName) ||
        AName == std::to_string(i))
      return i;
  }
  *AError = "no variant '" + AName + "'; the variants are:";
  // The failure text lists every variant as index and long name, one per line, so the user can
  // pick one.
  for (size_t i = 0; i < names.size(); ++i) *AError += "\n  " + std::to_string(i) + "  " + names[i];
  return -1;
}

// Prints only when a name was given; with an empty name, a -1 (empty database) is returned without
// a message.
int32_t FindVariant(TOdxImpl& AOdx, const std::string& AName) {
  std::string error;
  const int32_t i = FindVariant(AOdx, AName, &error);
  if (i < 0 && !AName.empty()) std::fprintf(stderr, "error: %s\n", error.c_str());
  return i;
}

// Every state other than local and overwritten is shown as inherited.
const char* StateText(ERefState AState) {
  switch (AState) {
    case E_Local:
      return "local";
    case E_Overwritten:
      return "overwritten";
    default:
      return "inherited";
  }
}

int RunImport(const DbOptions& AOptions, const std::string& AFile) {
  std::string cache, error;
  std::vector<std::string> names;
  // True requests progress output, so the conversion's level 3 and 4 lines show while the file is
  // converted.
  if (!DbImport(AOptions, AFile, true, &cache, &names, &error)) {
    std::fprintf(stderr, "error: import of %s failed\n", AFile.c_str());
    return 1;
  }
  std::printf("database cached in %s\n", cache.c_str());
  std::printf("%zu variant(s)\n", names.size());
  // The variants are numbered from 0, the same numbers --variant accepts.
  for (size_t i = 0; i < names.size(); ++i) std::printf("  %zu  %s\n", i, names[i].c_str());
  return 0;
}

int RunVariants(const DbOptions& AOptions) {
  DbHost host(AOptions);
  TOdxImpl odx(AOptions.index);
  if (!OpenDatabase(odx, AOptions)) return 1;
  const std::vector<std::string> names = odx.GetDiagVariantList();
  // One line per variant: index, short name, type, long name and the number of service references
  // it holds.
  for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i) {
    TDiagServicePackage* v = odx.GetDiagVariant(i);
    std::printf("%d  %-24s %-14s %s (%zu services)\n", i, v->FShortName.c_str(), v->FType.c_str(),
                names[static_cast<size_t>(i)].c_str(), v->FRealDiagComms.size());
  }
  return 0;
}

// The module's services after applying the variant: the database sub-services
// of every service class, in class order, then the variant's services that no
// class takes.
int RunServices(const DbOptions& AOptions) {
  DbHost host(AOptions);
  // The variant is applied through a data manager of the same index, because the service classes
  // live there; the database object used is the one inside it.
  TUDSDataManage module(AOptions.index, PDX_ODX_CDD, "");
  TOdxImpl& odx = *OdxOf(module);
  if (!OpenDatabase(odx, AOptions)) return 1;
  const int32_t vi = FindVariant(odx, AOptions.variant);
  // An unknown variant or a package that cannot be loaded into the module gives exit code 2.
  if (vi < 0 || !module.LoadPdxPackageToLocalDB(vi)) return 2;
  TDiagServicePackage* v = odx.GetDiagVariant(vi);
  std::printf("%s (%s)\n", v->FLongName.c_str(), v->FShortName.c_str());
  // Index of the variant's services by identifier. Entries are removed as service classes claim
  // them, so what is left at the end belongs to no class.
  std::map<std::string, const TDiagServiceRef*> byId;
  for (const TDiagServiceRef& r : v->FRealDiagComms)
    if (r.FDiagService != nullptr) byId.emplace(r.FDiagService->FID, &r);
  auto print = [](const TDiagServiceRef& ARef) {
    const TDiagService* s = ARef.FDiagService;
    std::printf("    %-34s %.2X  %-11s %s\n", s->FShortName.c_str(),
                static_cast<unsigned>(s->FServiceID) & 0xFFu, StateText(ARef.FRefState),
                s->FLongName.c_str());
    if (s->FRequest == nullptr) return;
    // Only request parameters of these three kinds are shown as NAME=..., the form of the values
    // send takes.
    for (const TDiagPara& p : s->FRequest->FParams)
      if (p.FXSIType == VALUE || p.FXSIType == PHYS_CONST || p.FXSIType == TABLE_KEY)
        std::printf("        %s=...  %s\n", p.FShortName.c_str(), p.FLongName.c_str());
  };
  // A class prints its header only before its first matching sub-service, so classes without a
  // database service print nothing.
  for (const auto& c : module.AllServices()) {
    bool header = false;
    for (const auto& sub : c->GetSubServiceList()) {
      // A sub-service not created from the database is never matched, even if its GUID equals an
      // identifier.
      auto it = sub->FParceFromDBC ? byId.find(sub->GetGUID()) : byId.end();
      if (it == byId.end()) continue;
      if (!header)
        std::printf("  %s (%.2X)\n", c->ReadServiceName().c_str(), c->ReadServiceCode() & 0xFFu);
      header = true;
      print(*it->second);
      // Erasing marks the reference as printed; a second sub-service with the same GUID then finds
      // nothing.
      byId.erase(it);
    }
  }
  bool header = false;
  // The leftover references are printed in the variant's own order, not by identifier.
  for (const TDiagServiceRef& r : v->FRealDiagComms) {
    if (r.FDiagService == nullptr || byId.count(r.FDiagService->FID) == 0) continue;
    if (!header) std::printf("  (no service class; cannot be sent)\n");
    header = true;
    print(r);
  }
  return 0;
}

void PrintTree(const std::vector<TSignalNode>& ANodes, int ADepth) {
  for (const TSignalNode& n : ANodes) {
    // Two spaces plus two per level: depth 0 is indented by 2, depth 3 by 8.
    std::string line(static_cast<size_t>(2 + 2 * ADepth), ' ');
    line += n.FSignalName;
    // A value is printed when there is one, and for every leaf even if empty, so a leaf always
    // shows " = ".
    if (!n.FSignalValue.empty() || n.FSubSignals.empty()) {
      line += " = " + n.FSignalValue;
      if (!n.FUnit.empty()) line += " " + n.FUnit;
    }
    std::printf("%s\n", line.c_str());
    // Recursion stops below depth 16: nodes at depth 16 print, their children do not.
    if (ADepth < 16) PrintTree(n.FSubSignals, ADepth + 1);
  }
}

// A CAN identifier of the transport parameters with the extended-identifier flag.
uint32_t CanId(int32_t AId, const std::string& AType) {
  // Example: 0x18DA10F1 with type Extended gives 0x38DA10F1; with any other type text the
  // identifier is returned unchanged.
  return static_cast<uint32_t>(AId) | (AType == "Extended" ? (1u << 29) : 0u);
}

int RunSend(const DbOptions& AOptions, const Common& ACommon, const CLI::App& ACommand,
            bool AFunctional, const std::string& AService,
            const std::vector<std::string>& AAssignments) {
  DbSendRequest request;
  request.db = AOptions;
  request.common = ACommon;
  // An identifier counts as given only if it appeared on the command line; otherwise DbSend
  // replaces it with the variant's value.
  request.txGiven = ACommand.count("--tx-id") != 0;
  request.rxGiven = ACommand.count("--rx-id") != 0;
  request.funcGiven = ACommand.count("--func-id") != 0;
  request.functional = AFunctional;
  request.service = AService;
  request.assignments = AAssignments;
  const auto print = [](const std::string& ALine) { std::printf("%s\n", ALine.c_str()); };
  const DbSendOutcome out = DbSend(request, print);
  // Usage errors, and failures before anything went out, print one error line and keep their code,
  // 2 or 1.
  if (out.rc == 2 || (out.rc == 1 && !out.sent)) {
    std::fprintf(stderr, "error: %s\n", out.error.c_str());
    return out.rc;
  }
  // A nonzero client result means the exchange itself failed, which gives exit code 1.
  if (out.result != 0) {
    std::printf("result %d: %s\n", out.result, ResultText(out.result).c_str());
    return 1;
  }
  if (!out.answered) {
    std::printf("sent (the service has no response)\n");
    return 0;
  }
  // The raw bytes are printed whether or not they decode.
  std::printf("response: %s\n", Hex(out.response.data(), out.response.size(), 4096).c_str());
  // When decoding fails, the generic description stands in for the tree, and the warning goes to
  // stderr so stdout keeps only results.
  if (!out.decoded) {
    std::printf("%s\n", DescribeResponse(out.response).c_str());
    std::fprintf(stderr, "warning: the response does not match the database's definition\n");
  }
  std::printf("%s\n", out.negative ? "negative response" : "positive response");
  PrintTree(out.nodes, 0);
  // out.rc is 0 only for a non-empty positive response, so a negative response exits with 1.
  return out.rc;
}

}  // namespace

bool DbImport(const DbOptions& AOptions, const std::string& AFile, bool AProgress,
              std::string* ACache, std::vector<std::string>* AVariants, std::string* AError) {
  // errors is declared before the host so it outlives the host's log sink, which writes into it.
  std::vector<std::string> errors;
  DbHost host(AOptions, AProgress, &errors);
  TOdxImpl odx(AOptions.index);
  odx.FShowProgress = AProgress;
  // Loading the PDX or ODX file is the conversion; on success the database names the cache file it
  // is kept in.
  if (!odx.LoadPdxOdxDatabase(AFile)) {
    *AError = "import of " + AFile + " failed";
    // Each collected error line, up to 16, is appended after a colon.
    for (const std::string& e : errors) *AError += ": " + e;
    return false;
  }
  *ACache = odx.Database()->FDBFileName;
  *AVariants = odx.GetDiagVariantList();
  return true;
}

bool DbVariants(const DbOptions& AOptions, std::vector<DbVariant>* AVariants, std::string* AError) {
  DbHost host(AOptions);
  TOdxImpl odx(AOptions.index);
  // The same lookup as the command line, but the reason goes to AError instead of stderr.
  if (!OpenDatabase(odx, AOptions, AError)) return false;
  const std::vector<std::string> names = odx.GetDiagVariantList();
  AVariants->clear();
  for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i) {
    TDiagServicePackage* v = odx.GetDiagVariant(i);
    // A missing variant is skipped, so AVariants can be shorter than the name list.
    if (v == nullptr) continue;
    std::vector<std::string> services;
    for (const TDiagServiceRef& r : v->FRealDiagComms)
      if (r.FDiagService != nullptr) services.push_back(r.FDiagService->FShortName);
    AVariants->push_back({v->FShortName, names[static_cast<size_t>(i)], v->FType, services});
  }
  return true;
}

DbSendOutcome DbSend(const DbSendRequest& ARequest,
                     const std::function<void(const std::string&)>& APrint) {
  DbSendOutcome out;
  const DbOptions& AOptions = ARequest.db;
  const std::string& AService = ARequest.service;
  // usage marks a bad request (rc 2) and returns a copy of the outcome so far.
  const auto usage = [&out](const std::string& AWhy) {
    out.rc = 2;
    out.error = AWhy;
    return out;
  };
  DbHost host(AOptions);
  TUDSDataManage module(AOptions.index, PDX_ODX_CDD, "");
  TOdxImpl& odx = *OdxOf(module);
  // A missing or unreadable cache is a failure, rc 1, not a usage error.
  if (!OpenDatabase(odx, AOptions, &out.error)) {
    out.rc = 1;
    return out;
  }
  std::string why;
  const int32_t vi = FindVariant(odx, AOptions.variant, &why);
  if (vi < 0) return usage(why);
  if (!module.LoadPdxPackageToLocalDB(vi)) {
    return usage("the services of variant " + std::to_string(vi) + " cannot be loaded");
  }
  TDiagServicePackage* variant = odx.GetDiagVariant(vi);
  const TDiagService* def = nullptr;
  // The loop does not stop at a match: if several references share the name or identifier, the
  // last one is used.
  for (const TDiagServiceRef& r : variant->FRealDiagComms)
    if (r.FDiagService != nullptr &&
        (r.FDiagService->FShortName == AService || r.FDiagService->FID == AService))
      def = r.FDiagService;
  TServiceCom* service = nullptr;
  // The service class is the database-built sub-service whose GUID equals the definition's
  // identifier; with no definition, none matches.
  for (const auto& c : module.AllServices())
    for (const auto& sub : c->GetSubServiceList())
      if (def != nullptr && sub->FParceFromDBC && sub->GetGUID() == def->FID) service = sub.get();
  // service is non-null only when def was found, so the second test never reads through a null
  // def.
  if (service == nullptr || def->FRequest == nullptr) {
    return usage("variant '" + variant->FShortName + "' has no service '" + AService +
                 "' with a request and a service class (see 'fennick db services')");
  }
  std::vector<TDBParamItem> items;
  // items are the request's parameters as the service class presents them; each holds the ODX
  // parameter and the key SetDBParamValue needs.
  DBDiagServiceOf(*service)->PrepareRequestView(items);
  for (const std::string& a : ARequest.assignments) {
    const size_t eq = a.find('=');
    // Without '=' the whole word is the name. It is still looked up, but then rejected below as
    // not PARAM=VALUE.
    const std::string name = eq == std::string::npos ? a : a.substr(0, eq);
    bool found = false;
    // Every item whose short or long name matches gets the value, not only the first. A value that
    // does not convert ends the command with the converter's reason.
    for (const TDBParamItem& it : items)
      if (it.FPara != nullptr && (it.FPara->FShortName == name || it.FPara->FLongName == name)) {
        found = true;
        if (eq == std::string::npos) break;
        if (!SetDBParamValue(*it.FPara, it.FKey, a.substr(eq + 1), &why)) return usage(why);
      }
    // An unknown name and a bare name both produce the list of the request's parameter short
    // names.
    if (!found || eq == std::string::npos) {
      why = "'" + a + "' is no PARAM=VALUE of the request; its parameters are:";
      for (const TDBParamItem& it : items)
        if (it.FPara != nullptr) why += "\n  " + it.FPara->FShortName;
      return usage(why);
    }
  }
  // The PDU is rebuilt from the assigned values; the text "Error" or an empty byte array means the
  // values did not make a request.
  if (service->GetUDSServicePDU(true, false) == "Error" || service->GetReqByteArray().empty()) {
    return usage("the request of '" + AService + "' cannot be built from the values given");
  }
  out.request = service->GetReqByteArray();
  out.serviceName = service->GetServiceName();

  // CAN identifiers from the variant's communication parameters unless given.
  Common c = ARequest.common;
  // Transport parameters of the module, as they stand after the variant was loaded.
  const T_TP_Para& tp = *module.FTPPara;
  if (!ARequest.txGiven) c.tx = CanId(tp.FRequestID, tp.FRequestIDType);
  if (!ARequest.rxGiven) c.rx = CanId(tp.FResponseID, tp.FResponseIDType);
  if (!ARequest.funcGiven) c.func = CanId(tp.FFunctionID, tp.FFunctionIDType);
  Bus bus = Bus::Can;
  // bus starts as CAN; ParseBus sets it from the common options' bus text.
  ParseBus(c.bus, &bus);
  // A service the database addresses functionally only goes out functionally.
  const bool functional = ARequest.functional || service->FAddressing == E_FUNCTIONAL;
  // On CAN, identifiers the variant does not give must be given here: the
  // request would otherwise go out on whatever the transport record holds.
  if (bus == Bus::Can || bus == Bus::CanFd) {
    const TOdxImpl::TVariantCanIds& ids = odx.VariantCanIds();
    std::string missing;
    // Only the identifiers the chosen addressing uses are required: a physical request needs the
    // request id, a functional one the functional id, and both need the response id.
    if (!functional && !ids.FRequest && !ARequest.txGiven) missing += " CP_CanPhysReqId (--tx-id)";
    if (functional && !ids.FFunctional && !ARequest.funcGiven)
      missing += " CP_CanFuncReqId (--func-id)";
    if (!ids.FResponse && !ARequest.rxGiven) missing += " CP_CanRespUSDTId (--rx-id)";
    if (!missing.empty()) {
      return usage("variant '" + variant->FShortName + "' gives no CAN identifier:" + missing +
                   "; give it on the command line");
    }
  }

  // The buffer holds 10240 bytes; n passes that capacity to the client and comes back as the
  // response length.
  std::vector<uint8_t> response(10240);
  int32_t n = static_cast<int32_t>(response.size());
  {
    // The target lives only in this block, so it is closed before decoding starts.
    TargetOptions options;
    if (!MakeTargetOptions(c, !c.frames, ClientFrom::Module, &options, &why)) return usage(why);
    Target t;
    // A target that cannot open is a failure (rc 1) with sent still false, and the host is
    // restored before returning.
    if (!t.Open(options, &why) || !t.OpenModule(&why)) {
      host.Install();
      out.rc = 1;
      out.error = why;
      return out;
    }
    // From here on, a failure is reported through the client's result code rather than as a setup
    // error.
    out.sent = true;
    APrint(service->GetServiceName() + " on " + BusName(bus));
    APrint("request:  " + Hex(out.request.data(), out.request.size(), 4096));
    IUDS_Service& client = t.Client();
    const auto size = static_cast<int32_t>(out.request.size());
    // A service without a response is only transmitted; n = -1 tells the code after the block that
    // nothing was awaited.
    if (!service->GetHasResponse()) {
      out.result = functional ? client.TP_Send_Functional(out.request.data(), size, nullptr)
                              : client.TP_Send_Request(out.request.data(), size, nullptr);
      n = -1;
    } else {
      out.result = client.TP_Request_And_Get_Response(out.request.data(), functional ? 1 : 0, size,
                                                      response.data(), &n, nullptr);
    }
  }
  host.Install();  // the target's host is gone; decode with ours
  // rc starts at 1 and is lowered to 0 only for a send without a response or for a positive
  // response.
  out.rc = 1;
  if (out.result != 0) {
    out.error = ResultText(out.result);
    return out;
  }
  if (n < 0) {
    out.rc = 0;
    return out;
  }
  out.answered = true;
  // The buffer is cut to the received length before it is copied into the outcome and decoded.
  response.resize(static_cast<size_t>(n));
  out.response = response;
  // Decoding uses the database definition of the service; false means the bytes do not fit that
  // definition.
  out.decoded = DBDiagServiceOf(*service)->ParserDataArray(
      false, response.data(), static_cast<uint32_t>(response.size()), out.nodes);
  // A first byte of 0x7F marks a negative response; an empty response counts neither as negative
  // nor as a success.
  out.negative = !response.empty() && response[0] == 0x7F;
  if (!response.empty() && !out.negative) out.rc = 0;
  return out;
}

void AddDbCommand(CLI::App& AApp, int& AExitCode) {
  auto* db = AApp.add_subcommand("db", "the ODX database of a database module");
  db->require_subcommand(1);
  // The option values sit in shared pointers because the callbacks run after this function has
  // returned; AExitCode is captured by reference and must outlive the parse.
  auto opts = std::make_shared<DbOptions>();
  auto file = std::make_shared<std::string>();
  auto service = std::make_shared<std::string>();
  auto assignments = std::make_shared<std::vector<std::string>>();

  // Every subcommand gets --module (required), --index and --verbose, all writing into the one
  // shared DbOptions.
  auto common = [opts](CLI::App* AApp2) {
    AApp2
        ->add_option("--module", opts->module,
                     "data directory of the host; the module's files are in "
                     "DIR/Diagnostic/Diagnostic<index>/")
        ->required();
    AApp2->add_option("--index", opts->index, "module index (database modules from 100)")
        ->capture_default_str();
    AApp2->add_flag("--verbose", opts->verbose, "print every log line");
  };

  auto* imp =
      db->add_subcommand("import", "convert a PDX package or ODX file and cache it as .ppdx");
  imp->add_option("file", *file, "PDX package or ODX file")->required()->check(CLI::ExistingFile);
  common(imp);
  imp->callback([&AExitCode, opts, file] { AExitCode = RunImport(*opts, *file); });

  auto* var =
      db->add_subcommand("variants", "list the diagnostic variants of the imported database");
  common(var);
  var->callback([&AExitCode, opts] { AExitCode = RunVariants(*opts); });

  auto* srv = db->add_subcommand("services", "list the services of a variant");
  common(srv);
  // --variant is added only to services and send.
  srv->add_option("--variant", opts->variant, "index, short name or long name (default: 0)");
  srv->callback([&AExitCode, opts] { AExitCode = RunServices(*opts); });

  auto* snd = db->add_subcommand("send", "send a database service and print the decoded response");
  auto bus = std::make_shared<Common>();
  auto functional = std::make_shared<bool>(false);
  common(snd);
  snd->add_option("service", *service, "short name of the service")->required();
  snd->add_option("values", *assignments, "request values as PARAM=VALUE (physical values)");
  snd->add_option("--variant", opts->variant, "index, short name or long name (default: 0)");
  // AddCommon adds the bus options, including the CAN identifier options whose default texts are
  // replaced next.
  AddCommon(snd, *bus);
  // The CAN identifiers default to the variant's communication parameters.
  for (const char* id : {"--tx-id", "--rx-id", "--func-id"})
    snd->get_option(id)->default_str("the database's");
  snd->add_flag("--functional", *functional,
                "send on the functional identifier / address (always for a service whose "
                "database addressing is functional only)");
  // snd is captured so RunSend can ask which identifier options were really given.
  snd->callback([&AExitCode, opts, bus, functional, service, assignments, snd] {
    AExitCode = RunSend(*opts, *bus, *snd, *functional, *service, *assignments);
  });
}

}  // namespace cli
