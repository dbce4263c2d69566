// The database JSON read in pieces: layers parsed one by one (and their large
// lists element by element) on several threads, from a file whose text is
// handed back as it is read. The model and the errors must not depend on the
// threads: errors name the first broken element and the line it is on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/DiagDatabase.h"
#include "database/DiagJson.h"
#include "support/HostFixture.h"
#include "support/TempDir.h"

namespace {

// A base variant on several lines: a data object and ADids read services
// with their requests and responses (each response a few hundred bytes, so a
// layer spans pages). ABreak, when not empty, is written into the FLongName
// of response ABreakAt instead of a string.
std::string Layer(int ALayer, int ADids, int ABreakAt = -1, const std::string& ABreak = "") {
  const std::string bv = "BV" + std::to_string(ALayer);
  std::string o = "{\"FID\": \"" + bv + "\", \"FShortName\": \"" + bv + "\",\n";
  o += "\"FDiagDataDictionarySpec\": {\"FDataObjectProps\": {\"FDataObjectPropList\": [\n"
       "{\"FID\": \"DOP_" +
       bv +
       "\", \"FShortName\": \"Byte\", \"FCompMethod\": {\"FCategory\": 0},"
       " \"FDiagCodedType\": {\"FXSIType\": 0, \"FBaseDataType\": 1, \"FBitLength\": 8}}]}},\n";
  auto list = [&](const char* AKey, auto&& AItem) {
    o += std::string("\"") + AKey + "\": [\n";
    for (int d = 0; d < ADids; ++d) o += (d ? ",\n" : "") + AItem(d);
    o += "],\n";
  };
  list("FDiagComms", [&](int d) {
    const std::string k = bv + "_" + std::to_string(d);
    return "{\"FID\": \"DS_" + k + "\", \"FShortName\": \"Read_" + k +
           "\", \"FRequestRef\": {\"FIdRef\": \"RQ_" + k +
           "\"}, \"FPosResponseRefs\": [{\"FIdRef\": \"PR_" + k + "\"}]}";
  });
  list("FRequests", [&](int d) {
    const std::string k = bv + "_" + std::to_string(d);
    return "{\"FID\": \"RQ_" + k + "\", \"FShortName\": \"RQ_" + k +
           "\", \"FServiceID\": 34, \"FParams\": [{\"FShortName\": \"SID\", \"FXSIType\": 2, "
           "\"FCodedValue\": 34}, {\"FShortName\": \"DID\", \"FXSIType\": 2, \"FBytePosition\": 1, "
           "\"FCodedValue\": " +
           std::to_string(d) + "}]}";
  });
  list("FPosResponses", [&](int d) {
    const std::string k = bv + "_" + std::to_string(d);
    const std::string longName =
        d == ABreakAt ? ABreak : "\"Value of " + k + ", padded to make the response longer\"";
    return "{\"FID\": \"PR_" + k + "\", \"FShortName\": \"PR_" + k +
           "\", \"FParams\": [\n {\"FShortName\": \"Value\", \"FLongName\": " + longName +
           ", \"FBytePosition\": 3,\n  \"FDOPRef\": {\"FIdRef\": \"DOP_" + bv + "\"}}]}";
  });
  o += "\"FInherited\": \"\"}";
  return o;
}

std::string Database(const std::vector<std::string>& ALayers) {
  std::string o =
      "{\"FID\": \"DB\",\n\"FDiagLayerContainer\": {\"FID\": \"DLC\",\n"
      "\"FBaseVariants\": {\"FBaseVariantList\": [\n";
  for (size_t i = 0; i < ALayers.size(); ++i) o += (i ? ",\n" : "") + ALayers[i];
  return o + "]}}}\n";
}

size_t Lines(const std::string& AText) {
  return static_cast<size_t>(std::count(AText.begin(), AText.end(), '\n'));
}

TEST(DatabaseJson, LayersReadOnThreadsGiveTheWholeModel) {
  testsupport::HostScope log;
  testsupport::TempDir dir("dbjson");
  constexpr int kLayers = 7, kDids = 120;
  std::vector<std::string> layers;
  for (int l = 0; l < kLayers; ++l) layers.push_back(Layer(l, kDids + l));
  const std::string path = dir / "db.json";
  testsupport::WriteText(path, Database(layers));
  TPdxDataValue values;
  TOdx db;
  std::string error;
  bool synced = false;
  ASSERT_TRUE(db.ParseJsonFile(path, &values, error, &synced)) << error;
  EXPECT_TRUE(synced) << log.AllLines();
  ASSERT_EQ(db.FDiagLayerContainer.FBaseVariants.size(), static_cast<size_t>(kLayers));
  for (int l = 0; l < kLayers; ++l) {
    SCOPED_TRACE(l);
    const TDiagServicePackage& v = db.FDiagLayerContainer.FBaseVariants[static_cast<size_t>(l)];
    const std::string bv = "BV" + std::to_string(l);
    EXPECT_EQ(v.FID, bv);
    ASSERT_EQ(v.FDiagComms.size(), static_cast<size_t>(kDids + l));
    ASSERT_EQ(v.FPosResponses.size(), static_cast<size_t>(kDids + l));
    ASSERT_EQ(v.FDiagDataDictionarySpec.FDataObjectProps.FDataObjectPropList.size(), 1u);
    for (int d : {0, kDids / 2, kDids + l - 1}) {
      const std::string k = bv + "_" + std::to_string(d);
      const TDiagService& s = v.FDiagComms[static_cast<size_t>(d)];
      EXPECT_EQ(s.FShortName, "Read_" + k);
      ASSERT_NE(s.FRequest, nullptr);
      EXPECT_EQ(s.FRequest->FParams.at(1).FCodedValue, d);
      ASSERT_EQ(s.FPosResponses.size(), 1u);
      const TDiagPara& p = s.FPosResponses[0]->FParams.at(0);
      ASSERT_NE(p.FRealDOPRef.FRealDopBasic, nullptr);
      EXPECT_EQ(p.FRealDOPRef.FRealDopBasic->FID, "DOP_" + bv);
    }
  }
}

// Broken elements in several layers: whichever thread meets which first, the
// error is that of the first one, and a syntax error names its line even
// though the text before it is gone from memory.
TEST(DatabaseJson, ErrorsNameTheFirstBrokenElementAndItsLine) {
  testsupport::TempDir dir("dbjson");
  struct TCase {
    const char* Name;
    std::string Break;  // written as a response's long name in layers 2 and 5
    std::string Expect;
    bool Line;  // the expectation is the line of the broken response of layer 2
  };
  const TCase cases[] = {
      {"wrong_type", "17",
       "FBaseVariantList[2] (BV2).FPosResponses[30] (PR_BV2_30).FParams[0] "
       "(Value): key \"FLongName\" is an integer, expected a string",
       false},
      {"syntax", "tru", "JSON syntax error", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> layers;
    for (int l = 0; l < 7; ++l)
      layers.push_back(l == 2 || l == 5 ? Layer(l, 60, 30, c.Break) : Layer(l, 60));
    const std::string json = Database(layers);
    std::string expect = c.Expect;
    if (c.Line) {
      const size_t at = json.find("\"FLongName\": " + c.Break + ",");
      ASSERT_NE(at, std::string::npos);
      expect = "near line " + std::to_string(Lines(json.substr(0, at)) + 1);
    }
    const std::string path = dir / (std::string(c.Name) + ".json");
    testsupport::WriteText(path, json);
    for (int run = 0; run < 8; ++run) {
      TPdxDataValue values;
      TOdx db;
      std::string error;
      ASSERT_FALSE(db.ParseJsonFile(path, &values, error));
      EXPECT_NE(error.find(expect), std::string::npos) << error;
      EXPECT_EQ(error.find("BV5"), std::string::npos) << error;
    }
  }
}

// The parallel reading itself, on a document with split and plain arrays:
// every element once, with its own index, and the first failure wins.
TEST(DatabaseJson, EachParallelVisitsEveryElementOnceAndKeepsTheFirstError) {
  const std::string text =
      R"({"A": {"L": [{"n": 0}, {"n": 1}, {"n": 2}, {"n": 3}, {"n": 4}]}, "B": [{"n": 10}, {"n": 11}, {"n": 12}]})";
  std::string padded = text + std::string(TDBJson::kPadding, '\0');
  const auto doc = TDBJson::ParsePadded(std::string_view(padded.data(), text.size()), {{"A", "L"}});
  const TDBJson root = TDBJson::Root(*doc);
  const TDBJson a = root.Obj("A");
  const std::vector<TDBJson> arrays = {a.Arr("L"), root.Arr("B")};
  std::mutex lock;
  std::set<std::pair<size_t, size_t>> seen;
  TDBJson::ForEachParallel(arrays, 3, [&](size_t AList, size_t AIndex, const TDBJson& AElement) {
    int32_t n = -1;
    AElement.I32("n", n);
    EXPECT_EQ(static_cast<size_t>(n), AList * 10 + AIndex);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(seen.insert({AList, AIndex}).second);
  });
  EXPECT_EQ(seen.size(), 8u);

  // Elements 1, 3 and 11 fail; the error is always that of element 1.
  for (int run = 0; run < 20; ++run) {
    const auto again =
        TDBJson::ParsePadded(std::string_view(padded.data(), text.size()), {{"A", "L"}});
    const TDBJson r = TDBJson::Root(*again);
    const TDBJson w = r.Obj("A");
    try {
      TDBJson::ForEachParallel({w.Arr("L"), r.Arr("B")}, 2,
                               [&](size_t, size_t, const TDBJson& AElement) {
                                 int32_t n = 0;
                                 AElement.I32("n", n);
                                 if (n == 1 || n == 3 || n == 11) AElement.Fail("broken");
                               });
      ADD_FAILURE() << "no error";
    } catch (const TDBJsonError& e) {
      EXPECT_EQ(std::string(e.what()), "A.L[1]: broken");
    }
  }
}

}  // namespace
