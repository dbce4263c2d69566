// Encoding a request and decoding its response for a database service of 21
// parameters (a structure, a multiplexer with a structured case, text tables,
// scaled values, a string and bit fields): nanoseconds per message. The
// decode marker is a receiver decoding each response into the node array of
// the previous one (the nodes are reused); the same decode into a new array
// is printed for comparison.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "DbBenchSupport.h"
#include "database/DBDiagService.h"
#include "database/DiagDatabase.h"
#include "host/HostServices.h"

using namespace dbbench;

namespace {
// Failures of the walk are logged; the benchmark shows them on stderr.
class TStderrHost : public THostServices {
 public:
  TAppManager* AppManager() override { return nullptr; }
  void Log(const std::string& AText, int32_t ALevel) override {
    if (ALevel <= LVL_WARNING) std::fprintf(stderr, "%s\n", AText.c_str());
  }
  std::string GetLang(const std::string& AText, const std::string&) override { return AText; }
  uint64_t TickCountMs() override { return 0; }
};

std::string Params(int ASid) {
  return Const("SID", 0, ASid, 8) + ", " + Const("DID", 1, 0xF100, 16) + ", " +
         Value("v1", 3, "SD", "U8") + ", " + Value("v2", 4, "SD", "U8") + ", " +
         Value("w1", 5, "SD", "U16") + ", " + Value("t1", 7, "SD", "Temp8") + ", " +
         Value("t2", 8, "SD", "Temp16") + ", " + Value("e1", 10, "SD", "State") + ", " +
         Value("e2", 11, "SD", "State") + ", " + Value("st", 12, "SD", "STR_Rec") + ", " +
         Value("mode", 16, "SD", "MUX_Mode") + ", " + Value("name", 21, "SD", "Name4") + ", " +
         "{\"FShortName\": \"f1\", \"FXSIType\": 0, \"FBytePosition\": 25, \"FBitPosition\": 0, "
         "\"FDOPRef\": {\"FDocRef\": \"SD\", \"FIdRef\": \"Nibble\"}}, "
         "{\"FShortName\": \"f2\", \"FXSIType\": 0, \"FBytePosition\": 25, \"FBitPosition\": 4, "
         "\"FDOPRef\": {\"FDocRef\": \"SD\", \"FIdRef\": \"Nibble\"}}, " +
         Value("v3", 26, "SD", "U16");
}

std::string Database() {
  const std::string rec = Value("a", 0, "SD", "U8") + ", " + Value("b", 1, "SD", "U16") + ", " +
                          Value("c", 3, "SD", "State");
  return "{\"FDiagLayerContainer\": {\"FECUSharedDatas\": {\"FECUSharedDataList\": [{\"FID\": "
         "\"SD\", "
         "\"FDiagDataDictionarySpec\": {\"FDataObjectProps\": {\"FDataObjectPropList\": [" +
         Dop("U8", Identical(), CodedType(1, 8, true)) + ", " +
         Dop("U16", Identical(), CodedType(1, 16, true)) + ", " +
         Dop("Temp8", Linear(1, -40), CodedType(1, 8, true)) + ", " +
         Dop("Temp16", Linear(0.1, 0), CodedType(1, 16, true)) + ", " +
         Dop("State", TextTable(4), CodedType(1, 8, true)) + ", " +
         Dop("Name4", Identical(), CodedType(4, 32, false)) + ", " +
         Dop("Nibble", Identical(), CodedType(1, 4, false)) +
         "]}, \"FDataStructs\": {\"FDataStructureList\": [{\"FID\": \"STR_Rec\", \"FShortName\": "
         "\"Rec\", \"FParams\": [" +
         rec +
         "]}, {\"FID\": \"STR_A\", \"FShortName\": \"A\", "
         "\"FParams\": [" +
         Value("a", 0, "SD", "U8") +
         "]}]}, \"FMuxs\": {\"FMuxList\": [{\"FID\": "
         "\"MUX_Mode\", \"FShortName\": \"Mode\", \"FBytePosition\": 1, \"FSwitchKey\": "
         "{\"FDopRef\": {\"FIdRef\": \"U8\"}}, \"FCases\": [{\"FShortName\": \"CaseA\", "
         "\"FLowerLimit\": \"1\", \"FUpperLimit\": \"1\", \"FStrctureRef\": {\"FIdRef\": "
         "\"STR_A\"}}, "
         "{\"FShortName\": \"CaseB\", \"FLowerLimit\": \"2\", \"FUpperLimit\": \"2\", "
         "\"FStrctureRef\": {\"FIdRef\": \"STR_Rec\"}}]}]}}}]}, \"FBaseVariants\": "
         "{\"FBaseVariantList\": [{\"FID\": \"BV\", \"FRequests\": [{\"FID\": \"RQ\", \"FParams\": "
         "[" +
         Params(0x2E) + "]}], \"FPosResponses\": [{\"FID\": \"PR\", \"FParams\": [" + Params(0x6E) +
         "]}], \"FDiagComms\": [{\"FID\": \"S\", \"FRequestRef\": {\"FIdRef\": \"RQ\"}, "
         "\"FPosResponseRefs\": [{\"FIdRef\": \"PR\"}]}]}]}}}";
}
}  // namespace

// An optional argument sets the number of rounds (a short run for a profiler).
int main(int argc, char** argv) {
  TStderrHost host;
  SetLomHost(&host);
  TPdxDataValue values;
  TOdx db;
  std::string error;
  if (!db.ParseJsonText(Database(), &values, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  TDBDiagService s;
  s.IniFromDiagService(db.FDiagLayerContainer.FBaseVariants.at(0).FDiagComms.at(0));
  std::vector<TDBParamItem> items;
  s.PrepareRequestView(items);
  const std::map<std::string, std::string> texts = {
      {"v1", "17"},     {"v2", "18"},     {"w1", "4660"},    {"t1", "25"},     {"t2", "12.5"},
      {"e1", "State2"}, {"e2", "State3"}, {"mode", "CaseB"}, {"name", "ABCD"}, {"f1", "5"},
      {"f2", "10"},     {"v3", "513"},    {"a", "3"},        {"b", "772"},     {"c", "State0"}};
  std::string modeKey;
  for (TDBParamItem& i : items) {
    auto it = texts.find(i.FPara->FShortName);
    if (it != texts.end()) i.FPara->SetValue(i.FKey, it->second);
    if (i.FPara->FShortName == "mode") modeKey = i.FKey;
  }
  values.Set("a__" + modeKey, "7");
  values.Set("b__" + modeKey, "258");
  values.Set("c__" + modeKey, "State1");

  std::vector<uint8_t> request;
  if (!s.GetRequestDataArray(request) || request.size() != 28) {
    std::fprintf(stderr, "request build failed (%zu bytes)\n", request.size());
    return 1;
  }
  std::vector<uint8_t> response = request;
  response[0] = 0x6E;
  std::vector<TSignalNode> nodes;
  if (!s.ParserDataArray(false, response.data(), static_cast<uint32_t>(response.size()), nodes) ||
      nodes.size() != 15) {
    std::fprintf(stderr, "response decode failed\n");
    return 1;
  }

  // CPU time of this thread: the machine running the benchmarks is shared.
  auto cpuNs = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  const int kRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50000;
  const double t0 = cpuNs();
  for (int i = 0; i < kRounds; ++i) s.GetRequestDataArray(request);
  const double t1 = cpuNs();
  for (int i = 0; i < kRounds; ++i)
    s.ParserDataArray(false, response.data(), static_cast<uint32_t>(response.size()), nodes);
  const double t2 = cpuNs();
  // The same decode into a new node array each time (a receiver that keeps
  // no tree from one response to the next): every node is allocated.
  for (int i = 0; i < kRounds; ++i) {
    std::vector<TSignalNode> fresh;
    s.ParserDataArray(false, response.data(), static_cast<uint32_t>(response.size()), fresh);
  }
  const double t3 = cpuNs();
  const double enc = (t1 - t0) / kRounds;
  const double dec = (t2 - t1) / kRounds;
  std::printf("service of 21 parameters, %zu request bytes\n", request.size());
  std::printf("decode into a new node array: %.0f ns\n", (t3 - t2) / kRounds);
  std::printf("db_encode_ns %.0f\n", enc);
  std::printf("db_decode_ns %.0f\n", dec);
  return 0;
}
