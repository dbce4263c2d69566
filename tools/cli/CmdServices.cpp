// fennick services FILE               the configured services of a module, by category
// fennick services --write-sample FILE  writes the sample module matching the simulated ECU
// fennick service FILE NAME... [--bus ...]
//   sends configured services in order, compares each answer with the expected
//   response and its mask, and prints the decoded parameters by name. The exit
//   code is 0 only when every response matches.
#include "tools/cli/CmdServices.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "lomhost/services/LomHostServices.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "services/UDSServiceClasses.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"
#include "tools/cli/Target.h"
#include "uds/SingleCMD.h"

namespace cli {

namespace {

// Titles printed by ListServices, indexed by the same category number c that FServiceNum and
// FBasicUDSService take.
const char* const kCategoryNames[EL_ROOT_NODE_TYPE_NUM] = {
    "Diagnostic and communication management",
    "Data transmission",
    "Stored data transmission",
    "Input/output control",
    "Remote routine activation",
    "Upload/download",
    "Combined services",
};

// Request bytes as text from GetUDSServicePDU(true, false), with trailing spaces cut so listing
// lines end on the last byte.
std::string RequestText(TServiceCom& AService) {
  std::string text = AService.GetUDSServicePDU(true, false);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Loads a module configuration; null after printing the reason.
std::unique_ptr<TUDSDataManage> LoadModule(const std::string& AFile) {
  std::string error;
  // The reason goes to stderr here, so callers only need to return when the result is null.
  auto module = LoadModuleFile(AFile, &error);
  if (!module) std::fprintf(stderr, "error: %s\n", error.c_str());
  return module;
}

// A host for the commands that do not open a bus (log lines go to stderr).
class TLocalHost {
 public:
  // Creates its own host and installs it for as long as this object lives; FLog is built after
  // FHost, in declaration order, so it always gets a live host.
  TLocalHost() : FHost(std::make_unique<lomhost::HostServices>(1)), FLog(*FHost) {
    SetLomHost(FHost.get());
  }
  // Clears the global host before FHost is destroyed with the object.
  ~TLocalHost() { SetLomHost(nullptr); }

 private:
  std::unique_ptr<lomhost::HostServices> FHost;
  HostLog FLog;
};

// Prints the module name, then each category that has services with its service types and
// configured services; exit 2 when the file cannot be loaded, else 0.
int ListServices(const std::string& AFile) {
  TLocalHost host;
  auto module = LoadModule(AFile);
  if (!module) return 2;
  std::printf("module \"%s\"%s\n", Escape(module->FECUQualifier).c_str(),
              module->FEnableModule ? "" : " (disabled)");
  for (int32_t c = 0; c < EL_ROOT_NODE_TYPE_NUM; ++c) {
    // n counts the service types of category c; a category with none is skipped, title included.
    const int32_t n = module->FServiceNum(c, true);
    if (n == 0) continue;
    std::printf("%s\n", kCategoryNames[c]);
    for (int32_t i = 0; i < n; ++i) {
      T_UDS_Basic_Class* type = module->FBasicUDSService(c, i, true);
      // Each type line shows its name and its service code as two hex digits, e.g. a code of 34
      // prints as "(0x22)".
      std::printf("  %s (0x%.2X)\n", type->ReadServiceNameGUID().c_str(), type->ReadServiceCode());
      for (auto& s : type->GetSubServiceList()) {
        // A combined service shows the hex file it downloads instead of request bytes, as it has
        // no single request.
        const std::string what = s->FBasicService && s->FBasicService->IsCombined()
                                     ? "download of \"" + s->FBasicService->FHexFileName + "\""
                                     : RequestText(*s);
        // Names are padded to 28 columns so the request texts line up.
        std::printf("    %-28s %s\n", Escape(s->GetServiceName()).c_str(), Escape(what).c_str());
      }
    }
  }
  return 0;
}

// --- the sample module ---------------------------------------------------------

struct TSamplePara {
  const char* name;
  TVALUETYPE type;
  // Length in bits, e.g. 17 * 8 = 136 for a 17-character text.
  int32_t bits;
  const char* value;
  bool check;
};

// Numbers and request byte strings are written most significant byte first.
// Texts, and byte strings of a response, are kept in wire order (Intel), so
// they read as they arrive.
TParameters* AddPara(std::vector<std::unique_ptr<TParameters>>& AList, const TSamplePara& AP,
                     int32_t AStartBit, bool AResponse) {
  // An ASCII parameter is Intel in both directions, a hex array Intel only in a response, and a
  // number always Motorola.
  const bool wireOrder = AP.type == Lom_ASCII || (AP.type == Lom_HEX_ARRAY && AResponse);
  auto p = std::make_unique<TParameters>();
  // The parameter's index is its position in AList when added, so parameters are numbered 0, 1, 2
  // in the order they are added.
  p->iniData(static_cast<int32_t>(AList.size()), AP.type, wireOrder ? T_Intel : T_Motorola,
             AStartBit);
  p->FName = AP.name;
  p->FBitLength = AP.bits;
  p->FDefaultValue = AP.value;
  p->FCheckValue = AP.check;
  AList.push_back(std::move(p));
  // Returns the stored parameter so the caller can read its bit length and move on to the next
  // start bit.
  return AList.back().get();
}

// Counter behind the fixed sample GUIDs; WriteSample resets it so every written file numbers its
// services from 1.
int FSampleCount = 0;

// Adds a service of the type at ARow with its identifier values and its own
// request and response parameters (the type's defaults when none are given).
TServiceCom* AddSample(TUDSDataManage& AModule, int32_t ARow, const std::string& AName,
                       const std::vector<int32_t>& AIds, const std::vector<TSamplePara>& AReq,
                       const std::vector<TSamplePara>& ARes) {
  // ARow indexes AllServices directly and must be in range; the type found there supplies the
  // service code and the default parameters.
  T_UDS_Basic_Class* type = AModule.AllServices()[static_cast<size_t>(ARow)].get();
  auto service = std::make_unique<TServiceCom>();
  service->IniBasicServiceData(AModule.FFormIndex(), T_Motorola, type, NewGUIDString());
  TBasicServiceCom& b = *service->FBasicService;
  b.LoadDefaultPara(static_cast<int32_t>(type->ReadServiceCode()), AName, type->ReadIDParameter(),
                    type->ReadReqParameter(), type->ReadResParameter());
  // Identifier values are set in order; values beyond the type's identifiers are ignored, and
  // identifiers without a value keep their defaults.
  for (size_t i = 0; i < AIds.size() && i < b.FIDParameters.size(); ++i) {
    b.FIDParameters[i]->FDefaultValue = AIds[i];
  }
  // Bit position after the service code byte and all identifier bytes; one 2-byte identifier gives
  // 8 + 16 = 24.
  int32_t bit = 8;
  for (const auto& id : b.FIDParameters) bit += 8 * id->FByteNum;
  // The type's default request and response parameters are dropped, so only AReq and ARes remain,
  // and an empty list leaves that direction without parameters.
  b.FReqParameters.clear();
  b.FResParameters.clear();
  int32_t reqBit = bit, resBit = bit;
  for (const TSamplePara& p : AReq) {
    // Each parameter gets start bit reqBit + 7 and moves reqBit on by its own length: with reqBit
    // 24 a 32-bit parameter gets 31, and the next one 63.
    reqBit += AddPara(b.FReqParameters, p, reqBit + 7, false)->FBitLength;
  }
  for (const TSamplePara& p : ARes) {
    resBit += AddPara(b.FResParameters, p, resBit + 7, true)->FBitLength;
  }
  // Fixed identifiers keep the generated file the same from run to run.
  char guid[48];
  // The counter fills the last twelve digits: the first sample gets ...-000000000001, the second
  // ...-000000000002.
  std::snprintf(guid, sizeof(guid), "{5A4D0000-0000-4000-8000-%.12d}", ++FSampleCount);
  b.FGUID = guid;
  // The type's sub-service list takes ownership; the returned pointer stays valid while the
  // service is held there.
  type->GetSubServiceList().push_back(std::move(service));
  return type->GetSubServiceList().back().get();
}

// Short names that keep each sample row on one line.
constexpr TVALUETYPE U = Lom_UINT;
constexpr TVALUETYPE H = Lom_HEX_ARRAY;
constexpr TVALUETYPE A = Lom_ASCII;

void FillSample(TUDSDataManage& m) {
  m.FECUQualifier = "FennickSimulatedECU";
  // The session answer reports P2 in ms and P2* in units of 10 ms.
  const std::vector<TSamplePara> timing = {{"P2", U, 16, "50", true}, {"P2*", U, 16, "500", true}};
  // The three session services share the same two response parameters.
  AddSample(m, 0, "Default session", {0x01}, {}, timing);
  AddSample(m, 0, "Programming session", {0x02}, {}, timing);
  AddSample(m, 0, "Extended session", {0x03}, {}, timing);
  AddSample(m, 1, "Hard reset", {0x01}, {}, {});
  AddSample(m, 1, "Soft reset", {0x03}, {}, {});
  AddSample(m, 19, "Tester present", {0x00}, {}, {});
  // Each level adds a seed request at that level and a key at the next; both names print the level
  // in hex, so 0x11 gives "Request seed level 11" and "Send key level 12".
  for (const int32_t level : {0x01, 0x03, 0x11}) {
    char seed[40], key[40];
    std::snprintf(seed, sizeof(seed), "Request seed level %X", level);
    std::snprintf(key, sizeof(key), "Send key level %X", level + 1);
    // Seed is a 32-bit byte string, four bytes; RunConfiguredService needs exactly four seed bytes
    // from the partner request before it computes a key.
    AddSample(m, 7, seed, {level}, {}, {{"Seed", H, 32, "00", false}});
    AddSample(m, 7, key, {level + 1}, {{"Key", H, 32, "00", true}}, {});
  }
  AddSample(m, 8, "Disable Rx and Tx", {0x03}, {{"CommunicationType", U, 8, "1", true}}, {});
  AddSample(m, 8, "Enable Rx and Tx", {0x00}, {{"CommunicationType", U, 8, "1", true}}, {});
  AddSample(m, 22, "DTC setting off", {0x02}, {}, {});
  AddSample(m, 22, "DTC setting on", {0x01}, {}, {});

  AddSample(m, 4, "Read VIN", {0xF190}, {}, {{"VIN", A, 17 * 8, "", false}});
  AddSample(m, 4, "Read serial number", {0xF18C}, {}, {{"SerialNumber", A, 14 * 8, "", false}});
  AddSample(m, 4, "Read part number", {0xF187}, {}, {{"PartNumber", A, 13 * 8, "", false}});
  AddSample(m, 4, "Read software version", {0xF195}, {},
            {{"SoftwareVersion", A, 8 * 8, "", false}});
  AddSample(m, 4, "Read active session", {0xF186}, {}, {{"ActiveSession", U, 8, "0", false}});
  AddSample(m, 4, "Read output value", {0x0200}, {}, {{"OutputPercent", U, 8, "0", false}});
  // Write scratch and Read scratch give the same four bytes in opposite order, because a response
  // byte string is kept in wire order (Intel) and a request one is not.
  AddSample(m, 11, "Write scratch", {0x0100}, {{"Scratch", H, 32, "DEADBEEF", true}}, {});
  AddSample(m, 4, "Read scratch", {0x0100}, {}, {{"Scratch", H, 32, "EFBEADDE", true}});
  AddSample(m, 5, "Read RAM", {},
            {{"AddressAndLengthFormatIdentifier", U, 8, "36", true},
             {"MemoryAddress", U, 32, "0x20000000", true},
             {"MemorySize", U, 16, "16", true}},
            {{"DataRecord", H, 16 * 8, "00", false}});

  AddSample(m, 3, "Read number of DTCs", {0x01}, {{"DTCStatusMask", U, 8, "255", true}},
            {{"DTCStatusAvailabilityMask", U, 8, "255", true},
             {"DTCFormatIdentifier", U, 8, "1", true},
             {"DTCCount", U, 16, "0", false}});
  AddSample(m, 3, "Read DTCs by status mask", {0x02}, {{"DTCStatusMask", U, 8, "9", true}},
            {{"DTCStatusAvailabilityMask", U, 8, "255", true},
             {"DTC", H, 24, "00", false},
             {"DTCStatus", H, 8, "00", false}});
  AddSample(m, 2, "Clear all DTCs", {}, {{"GroupOfDTC", U, 24, "0xFFFFFF", true}}, {});

  AddSample(m, 12, "Output to 50 percent", {0x0200, 0x03}, {{"ControlState", U, 8, "50", true}},
            {{"ControlState", U, 8, "50", true}});
  AddSample(m, 12, "Return output control", {0x0200, 0x00}, {},
            {{"ControlState", U, 8, "0", false}});

  AddSample(m, 13, "Erase flash", {0x01, 0xFF00},
            {{"EraseRange", H, 9 * 8, "440001000000010000", true}},
            {{"RoutineStatus", H, 8, "00", true}});
  AddSample(m, 13, "Erase result", {0x03, 0xFF00}, {}, {{"RoutineStatus", H, 8, "00", true}});
  AddSample(m, 13, "Check memory", {0x01, 0x0202}, {{"CRC32", H, 32, "00000000", true}},
            {{"RoutineStatus", H, 8, "00", false}});

  // The download service gets no parameters of its own; its flow is set through the fields below.
  TServiceCom* download = AddSample(m, 24, "Download application", {}, {}, {});
  TBasicServiceCom& d = *download->FBasicService;
  d.FHexFileName = "application.hex";
  d.FEnableEraseBlock = 1;
  // The erase routine and checksum routine identifiers equal the second identifier of the "Erase
  // flash" and "Check memory" samples.
  d.FEraseRoutineID = 0xFF00;
  d.FEnableBlockChecksum = 1;
  d.FBlockCheckSumID = 0x0202;
  d.FRequstDataFormatID = 0x00;
  d.FLengthOfMemoryAddress = 4;
  d.FLengthOfMemorySize = 4;

  // Transport: the identifiers and addresses the simulated ECU answers on.
  m.FTPPara->FRequestID = 0x7E0;
  m.FTPPara->FResponseID = 0x7E8;
  m.FTPPara->FFunctionID = 0x7DF;
  m.FTPPara->FNAD = 0x34;
  m.FTPPara->FDUTIP = "127.0.0.1";
  m.FTPPara->FEthRequestID = 0x0E80;
  m.FTPPara->FEthResponseID = 0x1001;
  m.FTPPara->FEthFunctionalRequestID = 0x0E81;
}

// Writes the sample module to AFile; exit 1 when SaveIni fails, else 0.
int WriteSample(const std::string& AFile) {
  TLocalHost host;
  std::error_code ec;
  // Any existing file is removed first, a missing one ignored, so the written module holds only
  // the sample.
  std::filesystem::remove(AFile, ec);
  // Reset so the GUIDs are the same on every call, within one process too.
  FSampleCount = 0;
  TUDSDataManage module(0, Basic_Normal, AFile);
  FillSample(module);
  if (!module.SaveIni()) {
    std::fprintf(stderr, "error: cannot write '%s'\n", AFile.c_str());
    return 1;
  }
  std::printf("wrote %s\n", AFile.c_str());
  return 0;
}

// --- sending configured services ---------------------------------------------

// Sends one service; true when its response matches what the service expects.
bool RunOne(Target& t, TServiceCom& AService) {
  // Lines go to the target's own printer; only the ok flag of the outcome is used.
  return RunConfiguredService(t, AService, [&t](const std::string& ALine) { t.Print(ALine); }).ok;
}

// Exit 1 when the target cannot be opened or a service fails, 2 for an unreadable module or an
// unknown name, 0 when every response matches.
int RunServices(const Common& common, const std::string& AFile,
                const std::vector<std::string>& ANames) {
  Target t;
  // The target is opened before the module is loaded, so a bus error is reported even when the
  // file is also bad.
  if (!OpenTarget(common, t, false, ClientFrom::Module)) return 1;
  auto module = LoadModule(AFile);
  if (!module) return 2;
  std::vector<TServiceCom*> services;
  // Every name is resolved before anything is sent, so a misspelt name sends no request at all.
  for (const std::string& name : ANames) {
    TServiceCom* s = module->FindService(name);
    if (s == nullptr) {
      std::fprintf(stderr, "error: '%s' has no service named \"%s\" (see fennick services %s)\n",
                   Escape(AFile).c_str(), Escape(name).c_str(), Escape(AFile).c_str());
      return 2;
    }
    services.push_back(s);
  }
  for (TServiceCom* s : services) {
    // Stops at the first failing service; the ones after it are not sent.
    if (!RunOne(t, *s)) return 1;
  }
  return 0;
}

}  // namespace

// Returns the loaded module, or null with the reason in AError for a path that is not a regular
// file or a file LoadIni rejects.
std::unique_ptr<TUDSDataManage> LoadModuleFile(const std::string& AFile, std::string* AError) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(AFile, ec)) {
    *AError = "'" + Escape(AFile) + "' is not a module configuration file";
    return nullptr;
  }
  auto module = std::make_unique<TUDSDataManage>(0, Basic_Normal, AFile);
  if (!module->LoadIni()) {
    *AError = "cannot read '" + Escape(AFile) + "'";
    return nullptr;
  }
  return module;
}

// Sends one configured service and checks its answer: combined services are refused, the request
// is built and a computed key added where needed, then a negative response fails, the rest is
// compared with the expected bytes and mask and decoded. The outcome keeps request, result code,
// response, names and values, and the reason on failure.
ServiceOutcome RunConfiguredService(Target& t, TServiceCom& AService,
                                    const std::function<void(const std::string&)>& APrint) {
  ServiceOutcome out;
  // A failure is printed as the command line shows it and kept in words.
  const auto fail = [&](const std::string& ALine, const std::string& AWhy) {
    APrint(ALine);
    out.error = AWhy;
    return out;
  };
  const std::string name = AService.GetServiceName();
  TBasicServiceCom* b = AService.FBasicService.get();
  // A service without a basic service is refused like a combined one.
  if (b == nullptr || b->IsCombined()) {
    const std::string why = "combined services run as a flow step, not as a single request";
    return fail(name + ": " + why, why);
  }
  const std::string reqText = AService.GetUDSServicePDU(true, false);
  const std::string resText = AService.GetUDSServicePDU(false, false);
  // GetUDSServicePDU yields the text "Error" when the identifiers do not form a PDU; both
  // directions are checked before anything is sent.
  if (reqText == "Error" || resText == "Error") {
    const std::string why = "the request cannot be built from its identifiers";
    return fail(name + ": " + why, why);
  }
  std::vector<uint8_t> req = AService.GetReqByteArray();
  // For a key service the 4-byte key is appended after the request bytes built from its
  // parameters.
  if (b->FIsCalculateKey()) {
    // The key comes from the seed of the partner seed request sent before,
    // computed with the simulated ECU's documented algorithm.
    TServiceCom* partner = b->GetCoGetseedSubService();
    // Without a partner the seed stays empty and fails the size check below.
    const std::vector<uint8_t> seed =
        partner != nullptr ? partner->FBasicService->FSeedValue : std::vector<uint8_t>{};
    // The level named is the key level minus one: key level 4 asks for the seed request of level
    // 3.
    if (seed.size() != 4) {
      const std::string why =
          "send the seed request of level " + std::to_string(b->FSeedKeyLevel() - 1) + " first";
      return fail(name + ": " + why, why);
    }
    // Seed bytes are read most significant first: 11 22 33 44 gives 0x11223344.
    const uint32_t s =
        (uint32_t(seed[0]) << 24) | (uint32_t(seed[1]) << 16) | (uint32_t(seed[2]) << 8) | seed[3];
    const uint32_t k = Target::ComputeKey(s, static_cast<uint8_t>(b->FSeedKeyLevel()));
    // The key is appended most significant byte first: 0xAABBCCDD adds AA BB CC DD.
    for (int shift = 24; shift >= 0; shift -= 8) req.push_back(static_cast<uint8_t>(k >> shift));
  }
  out.request = req;
  APrint(name + ": " + Hex(req.data(), req.size(), 64));
  IUDS_Service& c = t.Client();
  const bool functional = AService.GetIsFunctionID();
  // A service without a response is only sent, functionally or physically, and succeeds when the
  // send returns 0.
  if (!AService.GetHasResponse()) {
    const int32_t r =
        functional ? c.TP_Send_Functional(req.data(), static_cast<int32_t>(req.size()), nullptr)
                   : c.TP_Send_Request(req.data(), static_cast<int32_t>(req.size()), nullptr);
    out.result = r;
    if (r != 0) return fail("   FAILED: " + ResultText(r), ResultText(r));
    APrint("   sent (no response expected)");
    out.ok = true;
    return out;
  }
  // 10240 bytes of room; n goes in as the capacity and comes back as the received length.
  std::vector<uint8_t> resp(10240);
  int32_t n = static_cast<int32_t>(resp.size());
  const int32_t r = c.TP_Request_And_Get_Response(
      req.data(), functional ? 1 : 0, static_cast<int32_t>(req.size()), resp.data(), &n, nullptr);
  out.result = r;
  if (r != 0) return fail("   FAILED: " + std::to_string(r) + " " + ResultText(r), ResultText(r));
  // A negative length becomes an empty response.
  resp.resize(static_cast<size_t>(std::max(0, n)));
  out.answered = true;
  out.response = resp;
  // A negative response is 0x7F, the service code, then the NRC in the third byte; it fails before
  // any comparison, with the NRC named.
  if (resp.size() >= 3 && resp[0] == 0x7F) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "negative response 0x%.2X: ", resp[2]);
    return fail("   " + (buf + GetNRCName_EN(resp[2])), buf + GetNRCName_EN(resp[2]));
  }
  AService.ProcRevDatas(resp.data(), static_cast<int32_t>(resp.size()));
  TSingleCMD expected;
  const auto exp = AService.GetResByteArray();
  const auto mask = AService.GetResByteArrayMask();
  // Expected bytes and mask form the pattern; MatchResponse returns 0 on a match and otherwise a
  // result code that ResultText names.
  expected.UpdateResponseData(exp.data(), static_cast<int32_t>(exp.size()), mask.data(),
                              static_cast<int32_t>(mask.size()), true);
  const int32_t match = MatchResponse(expected, resp.data(), static_cast<uint32_t>(resp.size()));
  std::string expectedText = resText;
  while (!expectedText.empty() && expectedText.back() == ' ') expectedText.pop_back();
  // The expected text is cut at 144 characters, 48 bytes at three characters each, with "..."
  // added.
  if (expectedText.size() > 3 * 48) expectedText = expectedText.substr(0, 3 * 48) + "...";
  if (match != 0) {
    const std::string why = "response " + Hex(resp.data(), resp.size(), 64) +
                            " does not match the expected " + expectedText + " (" +
                            ResultText(match) + ")";
    return fail("   " + why, why);
  }
  // The first FResBasicDataLength bytes are the fixed head; parameters are decoded from the bytes
  // after it, and a response no longer than the head passes null and 0.
  const size_t basic = static_cast<size_t>(std::max(0, b->FResBasicDataLength));
  const uint8_t* data = resp.size() > basic ? resp.data() + basic : nullptr;
  const int32_t length = static_cast<int32_t>(resp.size() > basic ? resp.size() - basic : 0);
  // A false return from the parser means the response holds fewer bytes than the response
  // parameters need.
  if (!b->ParserDataArray(false, data, length, out.values, out.names)) {
    const std::string why = "response " + Hex(resp.data(), resp.size(), 64) +
                            " is too short for the service's response parameters";
    return fail("   " + why, why);
  }
  APrint("   response matches " + expectedText);
  // Each decoded parameter prints as name = value, in the parser's order.
  for (size_t i = 0; i < out.names.size(); ++i) {
    APrint("   " + out.names[i] + " = " + out.values[i]);
  }
  out.ok = true;
  return out;
}

// Registers "services" and "service"; their callbacks throw CLI::Success or CLI::RuntimeError with
// the code, so CLI11 stops parsing and the program can exit with that code.
void RegisterServiceCommands(CLI::App& app) {
  auto* list = app.add_subcommand("services", "list the configured services of a module file");
  // The values live in shared pointers held by the callbacks, so they outlive this function.
  auto file = std::make_shared<std::string>();
  auto sample = std::make_shared<bool>(false);
  list->add_option("file", *file, "module configuration file (Diagnostic.LOMC)")->required();
  list->add_flag("--write-sample", *sample,
                 "write the sample module matching the simulated ECU to FILE instead");
  list->callback([file, sample]() {
    // With --write-sample the file is written, not read, and nothing is listed.
    const int rc = *sample ? WriteSample(*file) : ListServices(*file);
    if (rc != 0) throw CLI::RuntimeError(rc);
    throw CLI::Success();
  });

  auto* run =
      app.add_subcommand("service", "send configured services in order and check their responses");
  auto common = std::make_shared<Common>();
  auto runFile = std::make_shared<std::string>();
  auto names = std::make_shared<std::vector<std::string>>();
  AddCommon(run, *common);
  run->add_option("file", *runFile, "module configuration file (Diagnostic.LOMC)")
      ->required()
      ->check(CLI::ExistingFile);
  // names collects every remaining positional argument, in the order given.
  run->add_option("names", *names, "service names, sent in this order")->required();
  run->callback([common, runFile, names]() {
    const int rc = RunServices(*common, *runFile, *names);
    if (rc != 0) throw CLI::RuntimeError(rc);
    throw CLI::Success();
  });
}

}  // namespace cli
