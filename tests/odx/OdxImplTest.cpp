// TOdxImpl on the real host services: importing through the converter program,
// the ".ppdx" cache, the value store, variants applied to service classes and
// transport parameters, and the database-changed listeners.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "database/DBDiagService.h"
#include "database/OdxImpl.h"
#include "host/DiagnosticUtils.h"
#include "odx/OdxTestSupport.h"
#include "services/Parameters.h"
#include "services/ServiceCom.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"

namespace fs = std::filesystem;

namespace {

// Each test gets the converter program as parser path and a TMPDIR below its own directory, so the
// converter's temporary output directories can be checked afterwards; TearDown undoes both before
// the host fixture's own TearDown. Logged and AllLines read the fixture's captured log lines,
// which come as pairs of text and level.
class OdxImplTest : public testsupport::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    TOdxImpl::SetParserPath(FENNICK_PDBPARSER);
    // The converter's output directories go below the test's own directory.
    fs::create_directories(dir / "tmp");
    // An empty saved value means "unset" at TearDown, so a TMPDIR that was set but empty is
    // removed rather than restored.
    oldTmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // Clears the parser path set in SetUp; tests that point it elsewhere, such as at a missing
    // program, are reset here too.
    TOdxImpl::SetParserPath("");
    if (oldTmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    HostFixture::TearDown();
  }
  std::string oldTmp_;
  // True when any captured line contains APart; ALevel 0 accepts every level, any other value must
  // match the line's level exactly.
  bool Logged(const std::string& APart, int32_t ALevel = 0) {
    for (const auto& [text, level] : Lines())
      if (text.find(APart) != std::string::npos && (ALevel == 0 || level == ALevel)) return true;
    return false;
  }
  // One "level text" line per captured log line, used as the failure message so a broken
  // expectation shows the whole log.
  std::string AllLines() {
    std::string s;
    for (const auto& [text, level] : Lines()) s += std::to_string(level) + " " + text + "\n";
    return s;
  }
  static constexpr int32_t kModule = 100;
};

TEST_F(OdxImplTest, SampleImportsCachesAndReopensWithoutWritingTheCache) {
  std::string cache;
  {
    TOdxImpl odx(kModule);
    ASSERT_TRUE(odx.LoadPdxOdxDatabase(odxtest::SamplePdx())) << AllLines();
    EXPECT_TRUE(Logged("Successfully parsed: " + odxtest::SamplePdx(), LVL_OK));
    EXPECT_EQ(odx.GetDiagVariantList(),
              (std::vector<std::string>{"Fennick simulated ECU",
                                        "Fennick simulated ECU, application 01.00.00"}));
    // The cache path is derived from the module number and the source path; the test expects the
    // sample package to map to FennickSim.ppdx.
    cache = MakeParsedPdxOdxFileName(kModule, odxtest::SamplePdx());
    EXPECT_EQ(fs::path(cache).filename(), "FennickSim.ppdx");
    ASSERT_TRUE(fs::exists(cache));
    EXPECT_EQ(odx.Database()->FDBFileName, cache);
  }
  // The temporary output directories of the converter are gone.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  // Reopen a copy: the same database, and no cache file is written.
  const std::string copy = dir / "copy.ppdx";
  // The original cache is removed after copying, so if reopening the copy wrote a cache, the file
  // would reappear and the next checks would fail.
  fs::copy_file(cache, copy);
  fs::remove(cache);
  TOdxImpl odx(kModule);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(copy)) << AllLines();
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(MakeParsedPdxOdxFileName(kModule, copy)));
  EXPECT_EQ(odx.GetDiagVariantList().size(), 2u);
  // The source name comes from the cache's contents: the copy still records the sample package,
  // not copy.ppdx.
  EXPECT_EQ(odx.Database()->FOriginalFileName, odxtest::SamplePdx());
  // Variant indexes are zero-based over the two names above, so 1 is the application variant and 2
  // is past the end and gives nullptr.
  TDiagServicePackage* v = odx.GetDiagVariant(1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->FRealDiagComms.size(), 21u);
  EXPECT_EQ(odx.GetDiagVariant(2), nullptr);
}

// Layers spanning many pages and a JSON of megabytes: the layers are parsed
// one by one from the text (which is handed back as it goes), on import and
// on reopening the cache, and every layer arrives whole.
TEST_F(OdxImplTest, LargeLayersImportAndReopenWhole) {
  // 3 layers of 600 services each make a JSON large enough to exceed the 1 MiB checked below.
  constexpr int kLayers = 3, kServices = 600;
  const std::string source = dir / "Large.odx-d";
  testsupport::WriteText(source, odxtest::LargeOdx(kLayers, kServices));
  // Samples the first, middle and last service of each layer (indexes 0, 300 and 599); an ASSERT
  // inside the lambda leaves only the lambda, and SCOPED_TRACE tells which load failed.
  auto check = [&](TOdxImpl& AOdx, const char* AWhen) {
    SCOPED_TRACE(AWhen);
    ASSERT_EQ(AOdx.GetDiagVariantList(),
              (std::vector<std::string>{"Layer 0", "Layer 1", "Layer 2"}));
    for (int l = 0; l < kLayers; ++l) {
      TDiagServicePackage* v = AOdx.GetDiagVariant(l);
      ASSERT_EQ(v->FDiagComms.size(), static_cast<size_t>(kServices));
      for (int s : {0, kServices / 2, kServices - 1}) {
        const std::string k = "BV" + std::to_string(l) + "_" + std::to_string(s);
        const TDiagService& ds = v->FDiagComms[static_cast<size_t>(s)];
        EXPECT_EQ(ds.FShortName, "Read_" + k);
        EXPECT_EQ(ds.FLongName, "Read value " + std::to_string(s) + " of layer " +
                                    std::to_string(l) + " \"quoted\" & escaped \\ text");
        ASSERT_NE(ds.FRequest, nullptr) << k;
        EXPECT_EQ(ds.FServiceID, 0x22);
        // at(1) throws if the request has fewer than two parameters; the second parameter's coded
        // value is expected to equal the service index.
        EXPECT_EQ(ds.FRequest->FParams.at(1).FCodedValue, s);
        ASSERT_EQ(ds.FPosResponses.size(), 1u) << k;
        const TDiagPara& value = ds.FPosResponses[0]->FParams.at(0);
        EXPECT_EQ(value.FLongName, "Value " + k);
        ASSERT_NE(value.FRealDOPRef.FRealDopBasic, nullptr) << k;
        EXPECT_EQ(value.FRealDOPRef.FRealDopBasic->FID, "DOP_BV" + std::to_string(l));
      }
    }
  };
  std::string cache;
  {
    TOdxImpl odx(kModule);
    ASSERT_TRUE(odx.LoadPdxOdxDatabase(source)) << AllLines();
    check(odx, "imported");
    cache = odx.Database()->FDBFileName;
    // The ".part" check below expects no partly written cache file to be left once the import has
    // finished.
    ASSERT_GT(fs::file_size(cache), 1u << 20);  // the converter wrote it in blocks
    EXPECT_FALSE(fs::exists(cache + ".part"));
  }
  TOdxImpl odx(kModule);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(cache)) << AllLines();
  check(odx, "reopened");
  // Loading the same database again from its cache gives the same model.
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(cache)) << AllLines();
  check(odx, "reopened twice");
}

TEST_F(OdxImplTest, CorruptedCacheFilesAreRefusedAndLeaveNoDatabase) {
  // Encodes a 32-bit integer as four little-endian bytes, e.g. 1000 becomes E8 03 00 00 and -5
  // becomes FB FF FF FF.
  auto i32 = [](int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
      s[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
  };
  // Each case builds a cache file from 32-bit numbers and texts, altered at a single point: a
  // length larger than the bytes that follow, a negative length, version 2, fewer than four bytes,
  // or nothing at all.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"first length past the end", i32(1) + i32(1000) + "abc"},
      {"negative length", i32(1) + i32(-5) + "abc"},
      {"second length past the end", i32(1) + i32(3) + "abc" + i32(99) + "{}"},
      {"version 2", i32(2) + i32(3) + "abc" + i32(2) + "{}" + i32(0)},
      {"too short for a version", "\x01\x00"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TOdxImpl odx(kModule);
    // A good database is loaded first, so the failed load must also be shown to discard it:
    // Database() is expected to be null afterwards.
    ASSERT_TRUE(odx.LoadPdxOdxDatabase(odxtest::SamplePdx()));
    ClearLines();
    const std::string path = dir / "bad.ppdx";
    testsupport::WriteText(path, c.bytes);
    EXPECT_FALSE(odx.LoadPdxOdxDatabase(path));
    EXPECT_TRUE(Logged("database file is corrupted: bad.ppdx", LVL_ERROR)) << AllLines();
    EXPECT_EQ(odx.Database(), nullptr);
  }
  // A cache whose JSON is no database names the cause.
  TOdxImpl odx(kModule);
  // The second length, 5, covers "[1,2" plus "]", a well-formed JSON array; the layout passes, so
  // the failure must come from the JSON not being a database.
  testsupport::WriteText(dir / "json.ppdx", i32(1) + i32(1) + "x" + i32(5) + "[1,2" + "]" + i32(0));
  EXPECT_FALSE(odx.LoadPdxOdxDatabase(dir / "json.ppdx"));
  EXPECT_TRUE(Logged("Database file is invalid: ")) << AllLines();
}

TEST_F(OdxImplTest, ConverterFailuresReachTheLogWithFileAndLine) {
  TOdxImpl odx(kModule);
  // Invalid XML: the converter's exit code and its message with file and line.
  const std::string bad = dir / "bad.odx-d";
  testsupport::WriteText(
      bad, "<?xml version=\"1.0\"?>\n<ODX MODEL-VERSION=\"2.2.0\">\n<A></B>\n</ODX>\n");
  EXPECT_FALSE(odx.LoadPdxOdxDatabase(bad));
  // The converter's exit code 2 appears in this message, and its own file:line message reaches the
  // log as a separate error line.
  EXPECT_TRUE(
      Logged("Database Parser return incorrect result: 2, parsing failed: " + bad, LVL_ERROR))
      << AllLines();
  EXPECT_TRUE(Logged("bad.odx-d:3: invalid XML", LVL_ERROR)) << AllLines();
  EXPECT_EQ(odx.Database(), nullptr);

  // A package whose entry leaves the output directory.
  ClearLines();
  // An entry named "../x.odx-d" would be written above the output directory; the converter's
  // refusal is expected to reach the log.
  ASSERT_TRUE(odxtest::WriteZip(dir / "evil.pdx", {{"../x.odx-d", odxtest::SampleOdx()}}));
  EXPECT_FALSE(odx.LoadPdxOdxDatabase(dir / "evil.pdx"));
  EXPECT_TRUE(Logged("would leave the output directory", LVL_ERROR)) << AllLines();

  // A package without ODX documents has no database.
  ClearLines();
  ASSERT_TRUE(odxtest::WriteZip(dir / "empty.pdx", {{"readme.txt", "nothing"}}));
  EXPECT_FALSE(odx.LoadPdxOdxDatabase(dir / "empty.pdx"));
  EXPECT_TRUE(Logged("No PdxOdx database found in file: " + dir / "empty.pdx", LVL_ERROR))
      << AllLines();

  ClearLines();
  // A missing input only needs to fail; the next step points the parser path at a file that does
  // not exist, which TearDown resets.
  EXPECT_FALSE(odx.LoadPdxOdxDatabase(dir / "missing.pdx"));
  TOdxImpl::SetParserPath(dir / "no-parser");
  EXPECT_FALSE(odx.LoadPdxOdxDatabase(odxtest::SamplePdx()));
  EXPECT_TRUE(Logged("Error: DB Parser not exists: " + dir / "no-parser", LVL_ERROR)) << AllLines();
}

TEST_F(OdxImplTest, VariantGoesToServiceClassesAndTransportParameters) {
  TUDSDataManage m(kModule, PDX_ODX_CDD, "");
  TOdxImpl& odx = *OdxOf(m);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(odxtest::SamplePdx())) << AllLines();
  // The listener counts dispatches through its data pointer; the counts below show one dispatch
  // per successful variant load.
  int changed = 0;
  const TDBChangedEvent listener{&changed,
                                 [](void* AData, TOdxImpl*) { ++*static_cast<int*>(AData); }};
  odx.RegisterDBChangedEvent(listener);
  // Collects the sub-service names of every service class whose service code is ACode, in class
  // order.
  auto names = [&](uint32_t ACode) {
    std::vector<std::string> n;
    for (const auto& c : m.AllServices())
      if (c->ReadServiceCode() == ACode)
        for (const auto& s : c->GetSubServiceList()) n.push_back(s->GetServiceName());
    return n;
  };

  ClearLines();
  // Variant 1 is the application variant, whose software-version service replaces the base one
  // among the eight 0x22 services.
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(1));
  EXPECT_EQ(names(0x10), (std::vector<std::string>{"Default session", "Programming session",
                                                   "Extended session"}));
  // The application's software version replaces the base one.
  EXPECT_EQ(names(0x22).size(), 8u);
  EXPECT_EQ(names(0x22)[3], "Read application software version");
  EXPECT_EQ(names(0x31), (std::vector<std::string>{"Start routine: check memory",
                                                   "Start routine: erase memory"}));
  EXPECT_EQ(names(0x11), std::vector<std::string>{"Hard reset"});
  // Every service identifier of the sample has its class.
  EXPECT_FALSE(Logged("can not find service list")) << AllLines();
  EXPECT_EQ(changed, 1);

  // The transport parameters come from the variant's communication parameters: request 0x7E0,
  // response 0x7E8, functional 0x7DF, fill byte 0xCC.
  EXPECT_EQ(m.FTPPara->FRequestID, 0x7E0);
  EXPECT_EQ(m.FTPPara->FResponseID, 0x7E8);
  EXPECT_EQ(m.FTPPara->FFunctionID, 0x7DF);
  EXPECT_EQ(m.FTPPara->FFilledByte, 0xCC);
  EXPECT_EQ(m.FTPPara->FRequestIDType, "Standard");

  // The sample's read request builds from the database.
  TServiceCom* vin = m.FindService("Read vehicle identification number");
  ASSERT_NE(vin, nullptr);
  // The PDU is written as lowercase hex bytes, each followed by a space.
  EXPECT_EQ(vin->GetUDSServicePDU(true, false), "22 f1 90 ");

  // An unknown variant fails after the classes dropped their services.
  EXPECT_FALSE(m.LoadPdxPackageToLocalDB(7));
  EXPECT_TRUE(names(0x10).empty());
  EXPECT_EQ(changed, 1);
}

TEST_F(OdxImplTest, FormatComparamChoosesTheIdentifierType) {
  const struct {
    const char* value;
    const char* type;
  } cases[] = {{"6", "Extended"}, {"5", "Standard"}, {"99", "Standard"}, {"63", "Extended"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Only the physical-request format's default value 5 is replaced by the case's value; the
    // assert after it checks that the searched text really is in the sample, so the "5" case
    // cannot pass without a match.
    const std::string cs = odxtest::Replace(
        odxtest::SampleComparams(),
        "<SHORT-NAME>CP_CanPhysReqFormat</SHORT-NAME>\n        <PHYSICAL-DEFAULT-VALUE>5<",
        std::string(
            "<SHORT-NAME>CP_CanPhysReqFormat</SHORT-NAME>\n        <PHYSICAL-DEFAULT-VALUE>") +
            c.value + "<");
    ASSERT_NE(odxtest::SampleComparams().find(
                  "CP_CanPhysReqFormat</SHORT-NAME>\n        <PHYSICAL-DEFAULT-VALUE>5<"),
              std::string::npos);
    const std::string pdx = dir / (std::string("fmt") + c.value + ".pdx");
    ASSERT_TRUE(odxtest::WriteZip(
        pdx, {{"FennickSim.odx-d", odxtest::SampleOdx()}, {"ISO_15765_2.odx-cs", cs}}));
    TOdxImpl odx(kModule);
    ASSERT_TRUE(odx.LoadPdxOdxDatabase(pdx)) << AllLines();
    T_TP_Para tp;
    // Preset to "unset" so the expectation proves that UpdateTpAndSrvParameter writes the type.
    tp.FRequestIDType = "unset";
    odx.UpdateTpAndSrvParameter(*odx.GetDiagVariant(0), tp);
    EXPECT_EQ(tp.FRequestIDType, c.type);
    EXPECT_EQ(tp.FResponseIDType, "Standard");
  }
}

// The package of TPackageOfOtherTools, imported and applied variant by variant.
class OtherToolsTest : public OdxImplTest {
 protected:
  // Writes the three documents of TPackageOfOtherTools into one package that each test then
  // imports.
  void SetUp() override {
    OdxImplTest::SetUp();
    using P = odxtest::TPackageOfOtherTools;
    pdx_ = dir / "others.pdx";
    ASSERT_TRUE(odxtest::WriteZip(pdx_, {{"common.odx-d", P::Common()},
                                         {"variants.odx-d", P::Variants()},
                                         {"iso15765.odx-cs", P::Subset()}}));
  }
  // Variant indexes: base variants, then ECU variants.
  enum { kCommon, kBare, kEcuA, kEcuB };
  std::string pdx_;
};

// The default of GroupOfDTC is 16777215, which is 0xFFFFFF and gives "ff ff ff" after the 0x14
// service byte; setting "8" gives 00 00 08.
TEST_F(OtherToolsTest, DefaultValueGoesOutWhenTheUserSetsNone) {
  TUDSDataManage m(kModule, PDX_ODX_CDD, "");
  TOdxImpl& odx = *OdxOf(m);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(pdx_)) << AllLines();
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(kEcuA));
  TServiceCom* clear = m.FindService("Clear all DTCs");
  ASSERT_NE(clear, nullptr) << AllLines();
  // The count before building, so the build with the default can be shown to add no entry to the
  // value store.
  const size_t stored = odx.Values().Count();
  EXPECT_EQ(clear->GetUDSServicePDU(true, false), "14 ff ff ff ");
  // Building with the default leaves the value store (and its file) as it was.
  EXPECT_EQ(odx.Values().Count(), stored);

  // A value the user sets wins over the default.
  std::vector<TDBParamItem> items;
  DBDiagServiceOf(*clear)->PrepareRequestView(items);
  TDBParamItem* group = nullptr;
  for (TDBParamItem& it : items)
    if (it.FPara != nullptr && it.FPara->FShortName == "GroupOfDTC") group = &it;
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->FPara->FPhysicalDefaultValue, "16777215");
  // The value is stored under the item's key, and the next build uses it instead of the default.
  group->FPara->SetValue(group->FKey, "8");
  EXPECT_EQ(clear->GetUDSServicePDU(true, false), "14 00 00 08 ");
}

// ECU A's parent reference leaves out HardReset, so its class offers no "Hard reset", while the
// common variant and ECU B offer all three services.
TEST_F(OtherToolsTest, ServicesTheParentReferenceExcludesAreNotOffered) {
  TUDSDataManage m(kModule, PDX_ODX_CDD, "");
  TOdxImpl& odx = *OdxOf(m);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(pdx_)) << AllLines();
  auto offered = [&](int AVariant) {
    std::vector<std::string> n;
    for (const TDiagServiceRef& r : odx.GetDiagVariant(AVariant)->FRealDiagComms)
      n.push_back(r.FDiagService->FShortName);
    return n;
  };
  const std::vector<std::string> all{"ClearDiagnosticInformation", "ReadVIN", "HardReset"};
  EXPECT_EQ(offered(kCommon), all);
  EXPECT_EQ(offered(kEcuB), all);
  EXPECT_EQ(offered(kEcuA), (std::vector<std::string>{"ClearDiagnosticInformation", "ReadVIN"}));
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(kEcuA));
  EXPECT_EQ(m.FindService("Hard reset"), nullptr);
  EXPECT_NE(m.FindService("Read VIN"), nullptr);
  // The data objects it does not take are carried with the parent reference.
  const auto& refs = odx.GetDiagVariant(kEcuA)->FParentRefs;
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].FNotInheritedDops, std::vector<std::string>{"GroupOfDTC"});
}

// Each variant's CAN identifiers are taken from one row of a unique-id table; ECU B's extended
// 29-bit identifiers also set the response type to "Extended".
TEST_F(OtherToolsTest, IdentifiersComeFromTheRowOfTheVariantInTheUniqueIdTable) {
  TOdxImpl odx(kModule);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(pdx_)) << AllLines();
  const struct {
    int variant;
    int32_t request, response;
    const char* responseType;
  } cases[] = {
      {kCommon, 0x7A0, 0x7A8, "Standard"},          // no row names it: the first row
      {kEcuA, 0x700, 0x708, "Standard"},            // its row in the protocol's table
      {kEcuB, 0x18DA10F1, 0x18DAF110, "Extended"},  // its own table, second row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    T_TP_Para tp;
    // Start values that differ from every expected identifier, so each expectation shows the field
    // was written.
    tp.FRequestID = 0;
    tp.FResponseID = 1;
    tp.FResponseIDType = "unset";
    odx.UpdateTpAndSrvParameter(*odx.GetDiagVariant(c.variant), tp);
    EXPECT_EQ(tp.FRequestID, c.request);
    EXPECT_EQ(tp.FResponseID, c.response);
    EXPECT_EQ(tp.FResponseIDType, c.responseType);
    EXPECT_EQ(tp.FFunctionID, 0x7DF);
    // Both flags must be set after each update, because each of these variants resolves a row.
    EXPECT_TRUE(odx.VariantCanIds().FRequest && odx.VariantCanIds().FResponse);
  }
}

// Bare resolves no row: both flags stay false and a warning names the variant, while loading ECU A
// logs no such warning.
TEST_F(OtherToolsTest, VariantWithoutIdentifiersSaysSo) {
  TUDSDataManage m(kModule, PDX_ODX_CDD, "");
  TOdxImpl& odx = *OdxOf(m);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(pdx_)) << AllLines();
  ClearLines();
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(kEcuA));
  EXPECT_FALSE(Logged("gives no CAN identifiers")) << AllLines();
  ASSERT_TRUE(m.LoadPdxPackageToLocalDB(kBare));
  EXPECT_FALSE(odx.VariantCanIds().FRequest);
  EXPECT_FALSE(odx.VariantCanIds().FResponse);
  EXPECT_TRUE(Logged("gives no CAN identifiers", LVL_WARNING)) << AllLines();
  EXPECT_TRUE(Logged(": Bare", LVL_WARNING)) << AllLines();
}

// Decimal, "0x" and "$" hexadecimal, and blanks around the number are read; bare hexadecimal
// digits, an empty text, a prefix without digits and trailing characters are refused.
TEST(OdxComparams, IntegerTextsAndFormatTable) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } ints[] = {{"2016", true, 2016}, {"0x7E0", true, 0x7E0}, {"$7e8", true, 0x7E8},
              {" 12 ", true, 12},   {"-1", true, -1},       {"7E0", false, 0},
              {"", false, 0},       {"0x", false, 0},       {"$", false, 0},
              {"12abc", false, 0}};
  for (const auto& c : ints) {
    int64_t v = 0;
    EXPECT_EQ(OdxComparamInteger(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Addressing formats are mapped to identifier types; values outside both lists, such as -1 and
  // 99, give "Standard".
  for (int64_t f : {0, 4, 5, 8, 13, 32, 61, 99, -1})
    EXPECT_EQ(OdxAddressingFormatIdType(f), "Standard") << f;
  for (int64_t f : {2, 6, 7, 10, 15, 34, 47, 58, 63})
    EXPECT_EQ(OdxAddressingFormatIdType(f), "Extended") << f;
}

// Registering a twice and a null listener still gives one call per handler: {1, 2}. After a is
// removed only 2 is called. Removing a null listener drops every listener, so the last dispatch
// adds nothing and the size stays 3.
TEST_F(OdxImplTest, ListenersAreUniqueAndANullHandlerClearsThem) {
  TOdxImpl odx(kModule);
  std::vector<int> calls;
  auto fn = [](void* AData, TOdxImpl*) { static_cast<std::vector<int>*>(AData)->push_back(1); };
  auto fn2 = [](void* AData, TOdxImpl*) { static_cast<std::vector<int>*>(AData)->push_back(2); };
  const TDBChangedEvent a{&calls, fn}, b{&calls, fn2};
  odx.RegisterDBChangedEvent(a);
  odx.RegisterDBChangedEvent(b);
  odx.RegisterDBChangedEvent(a);
  odx.RegisterDBChangedEvent(TDBChangedEvent{});
  odx.DispatchDBChangedEvent();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  odx.UnRegisterDBChangedEvent(a);
  odx.DispatchDBChangedEvent();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
  odx.RegisterDBChangedEvent(a);
  odx.UnRegisterDBChangedEvent(TDBChangedEvent{});
  odx.DispatchDBChangedEvent();
  EXPECT_EQ(calls.size(), 3u);
}

// Values set by one module are found by a new TOdxImpl for the same module once the first is gone;
// the data file is expected to record the two items as "DBTableItem=2".
TEST_F(OdxImplTest, ValueStoreSurvivesTheModule) {
  {
    TOdxImpl odx(kModule);
    odx.Values().Set("VIN__{guid}", "WDB123");
    odx.Values().Set("Mask__{guid}", "255");
  }
  std::string file = GetDiagnosticPdxDataFile(kModule);
  const std::string text = testsupport::ReadText(file);
  EXPECT_NE(text.find("DBTableItem=2"), std::string::npos) << text;
  TOdxImpl odx(kModule);
  std::string v;
  ASSERT_TRUE(odx.Values().Get("VIN__{guid}", v));
  EXPECT_EQ(v, "WDB123");
  EXPECT_EQ(odx.Values().Count(), 2u);
}

// The same TParameters is reused: after DOP_Session set a value table, DOP_VIN must clear it
// again. 136 bits is 17 ASCII characters of 8 bits each.
TEST_F(OdxImplTest, ParserDopFillsTheConfiguredParameter) {
  TOdxImpl odx(kModule);
  ASSERT_TRUE(odx.LoadPdxOdxDatabase(odxtest::SamplePdx())) << AllLines();
  const TDiag_Data_Dictionary_Spec& dict = odx.GetDiagVariant(0)->FDiagDataDictionarySpec;
  auto dop = [&](const std::string& AId) -> const TDataObjectProp& {
    for (const TDataObjectProp& d : dict.FDataObjectProps.FDataObjectPropList)
      if (d.FID == AId) return d;
    // After recording the failure the lambda still has to return a reference, so it hands back the
    // first data object.
    ADD_FAILURE() << AId;
    return dict.FDataObjectProps.FDataObjectPropList.front();
  };
  TParameters p;
  ASSERT_TRUE(TOdxImpl::ParserDOP(p, dop("DOP_P2Star")));
  EXPECT_EQ(p.FDataType, "UInt");
  EXPECT_EQ(p.FByteOrder, T_Motorola);
  EXPECT_EQ(p.FBitLength, 16);
  EXPECT_DOUBLE_EQ(p.FFactor, 10);
  EXPECT_DOUBLE_EQ(p.FOffSet, 0);
  EXPECT_EQ(p.FValueTable, nullptr);

  ASSERT_TRUE(TOdxImpl::ParserDOP(p, dop("DOP_Session")));
  EXPECT_DOUBLE_EQ(p.FFactor, 1);
  ASSERT_NE(p.FValueTable, nullptr);
  ASSERT_EQ(p.FValueTable->size(), 3u);
  EXPECT_EQ((*p.FValueTable)[2].FName, "Extended");
  EXPECT_DOUBLE_EQ((*p.FValueTable)[2].FLower, 3);

  ASSERT_TRUE(TOdxImpl::ParserDOP(p, dop("DOP_VIN")));
  EXPECT_EQ(p.FDataType, "Ascii");
  EXPECT_EQ(p.FBitLength, 136);
  EXPECT_EQ(p.FValueTable, nullptr);
  ASSERT_TRUE(TOdxImpl::ParserDOP(p, dop("DOP_Bytes4")));
  EXPECT_EQ(p.FDataType, "Hex Array");
}

}  // namespace
