// The ODX converter and the package reader: broken input is reported with file
// and line, hostile packages are refused, and what converts loads into the
// database model with its links resolved across documents.
#include <gtest/gtest.h>

#include <fstream>

#include "database/DiagDatabase.h"
#include "odx/OdxTestSupport.h"
#include "tools/pdbparser/OdxConverter.h"
#include "tools/pdbparser/PdxPackage.h"

namespace {

using odxtest::Replace;

std::string Joined(const std::vector<std::string>& ALines) {
  std::string s;
  for (const auto& l : ALines) s += l + "\n";
  return s;
}

// A minimal base variant: one service reading DID 0100 into a byte.
std::string SmallOdx(const std::string& AParams = "", const std::string& AVersion = "2.2.0") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<ODX xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" MODEL-VERSION=")" +
         AVersion + R"(">
  <DIAG-LAYER-CONTAINER ID="DLC">
    <SHORT-NAME>Small</SHORT-NAME>
    <BASE-VARIANTS>
      <BASE-VARIANT ID="BV">
        <SHORT-NAME>Small</SHORT-NAME>
        <DIAG-DATA-DICTIONARY-SPEC>
          <DATA-OBJECT-PROPS>
            <DATA-OBJECT-PROP ID="DOP_Byte">
              <SHORT-NAME>Byte</SHORT-NAME>
              <COMPU-METHOD><CATEGORY>IDENTICAL</CATEGORY></COMPU-METHOD>
              <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE>
              <PHYSICAL-TYPE BASE-DATA-TYPE="A_UINT32"/>
            </DATA-OBJECT-PROP>
          </DATA-OBJECT-PROPS>
        </DIAG-DATA-DICTIONARY-SPEC>
        <DIAG-COMMS>
          <DIAG-SERVICE ID="DS_Read">
            <SHORT-NAME>Read</SHORT-NAME>
            <REQUEST-REF ID-REF="RQ_Read"/>
          </DIAG-SERVICE>
        </DIAG-COMMS>
        <REQUESTS>
          <REQUEST ID="RQ_Read">
            <SHORT-NAME>RQ_Read</SHORT-NAME>
            <PARAMS>
              <PARAM xsi:type="CODED-CONST"><SHORT-NAME>SID</SHORT-NAME><BYTE-POSITION>0</BYTE-POSITION><CODED-VALUE>34</CODED-VALUE>
                <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE></PARAM>
              <PARAM xsi:type="VALUE"><SHORT-NAME>Value</SHORT-NAME><BYTE-POSITION>1</BYTE-POSITION><DOP-REF ID-REF="DOP_Byte"/></PARAM>
)" + AParams +
         R"(            </PARAMS>
          </REQUEST>
        </REQUESTS>
      </BASE-VARIANT>
    </BASE-VARIANTS>
  </DIAG-LAYER-CONTAINER>
</ODX>
)";
}

// Line of the first occurrence of ANeedle in AText (1-based).
int LineOf(const std::string& AText, const std::string& ANeedle) {
  const size_t at = AText.find(ANeedle);
  return at == std::string::npos
             ? -1
             : 1 + static_cast<int>(std::count(
                       AText.begin(), AText.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

TEST(OdxConverter, BrokenDocumentsNameFileLineAndCause) {
  const std::string dangling =
      Replace(SmallOdx(), "<DOP-REF ID-REF=\"DOP_Byte\"/>", "<DOP-REF ID-REF=\"DOP_Nowhere\"/>");
  const std::string danglingDoc = Replace(SmallOdx(), "<DOP-REF ID-REF=\"DOP_Byte\"/>",
                                          "<DOP-REF ID-REF=\"DOP_Nowhere\" DOCREF=\"Small\"/>");
  const std::string danglingLength =
      Replace(SmallOdx(), "</DATA-OBJECT-PROPS>", R"(<DATA-OBJECT-PROP ID="DOP_Sized">
              <SHORT-NAME>Sized</SHORT-NAME>
              <DIAG-CODED-TYPE xsi:type="PARAM-LENGTH-INFO-TYPE" BASE-DATA-TYPE="A_BYTEFIELD"><LENGTH-KEY-REF ID-REF="P_Gone"/></DIAG-CODED-TYPE>
            </DATA-OBJECT-PROP>
          </DATA-OBJECT-PROPS>)");
  struct Case {
    const char* what;
    std::string text;
    bool addFails;  // reported by AddDocument (else by Convert)
    int line;
    const char* cause;
  } cases[] = {
      {"unclosed element",
       Replace(SmallOdx(), "</SHORT-NAME>\n    <BASE-VARIANTS>", "\n    <BASE-VARIANTS>"), true, 0,
       "invalid XML"},
      {"not ODX", "<?xml version=\"1.0\"?>\n<CATALOG/>\n", true, 2, "root element is <CATALOG>"},
      {"version", SmallOdx("", "1.1.4"), true, 2, "ODX version '1.1.4' is not supported"},
      {"dangling ID-REF", dangling, false, LineOf(dangling, "DOP_Nowhere"),
       "dangling reference <DOP-REF ID-REF=\"DOP_Nowhere\">"},
      {"dangling with DOCREF", danglingDoc, false, LineOf(danglingDoc, "DOP_Nowhere"),
       "<DOP-REF ID-REF=\"DOP_Nowhere\" DOCREF=\"Small\">: no element has this ID"},
      {"dangling length key", danglingLength, false, LineOf(danglingLength, "P_Gone"),
       "<LENGTH-KEY-REF ID-REF=\"P_Gone\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pdb::OdxConverter conv;
    const bool added = conv.AddDocument("doc.odx-d", c.text.data(), c.text.size());
    EXPECT_EQ(added, !c.addFails);
    std::string json;
    if (added) {
      EXPECT_FALSE(conv.Convert(json));
    }
    ASSERT_FALSE(conv.errors().empty());
    const std::string& e = conv.errors().front();
    EXPECT_EQ(e.rfind("doc.odx-d:", 0), 0u) << e;
    if (c.line > 0) {
      EXPECT_NE(e.find("doc.odx-d:" + std::to_string(c.line) + ":"), std::string::npos) << e;
    }
    EXPECT_NE(e.find(c.cause), std::string::npos) << e;
  }
}

TEST(OdxConverter, InvalidXmlGivesTheLineOfTheFault) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<ODX MODEL-VERSION=\"2.2.0\">\n<A>\n</B>\n</ODX>\n";
  pdb::OdxConverter conv;
  EXPECT_FALSE(conv.AddDocument("x.odx", text.data(), text.size()));
  ASSERT_EQ(conv.errors().size(), 1u);
  EXPECT_NE(conv.errors()[0].find("x.odx:4: invalid XML"), std::string::npos) << conv.errors()[0];
}

TEST(OdxConverter, LimitsOnDepthAndSizeAreErrorsNotCrashes) {
  std::string deep = "<ODX MODEL-VERSION=\"2.2.0\">";
  for (int i = 0; i < 300; ++i) deep += "<X>";
  for (int i = 0; i < 300; ++i) deep += "</X>";
  deep += "</ODX>";
  pdb::OdxConverter conv;
  EXPECT_FALSE(conv.AddDocument("deep.odx", deep.data(), deep.size()));
  EXPECT_NE(Joined(conv.errors()).find("nested deeper than 256"), std::string::npos);

  pdb::Limits small;
  small.maxDocumentBytes = 100;
  pdb::OdxConverter limited(small);
  const std::string text = SmallOdx();
  EXPECT_FALSE(limited.AddDocument("big.odx", text.data(), text.size()));
  EXPECT_NE(Joined(limited.errors()).find("larger than"), std::string::npos);
}

TEST(OdxConverter, UnknownParameterTypeIsSkippedWithAWarningAndTheRestLoads) {
  const std::string text = SmallOdx(
      "              <PARAM xsi:type=\"FUTURE-PARAM\"><SHORT-NAME>Odd</SHORT-NAME></PARAM>\n");
  pdb::OdxConverter conv;
  ASSERT_TRUE(conv.AddDocument("w.odx-d", text.data(), text.size()));
  std::string json;
  ASSERT_TRUE(conv.Convert(json)) << Joined(conv.errors());
  ASSERT_EQ(conv.warnings().size(), 1u);
  EXPECT_NE(conv.warnings()[0].find("w.odx-d:" + std::to_string(LineOf(text, "FUTURE-PARAM")) +
                                    ": unknown PARAM type 'FUTURE-PARAM', parameter skipped"),
            std::string::npos)
      << conv.warnings()[0];

  TOdx db;
  TPdxDataValue values;
  std::string error;
  bool synced = false;
  ASSERT_TRUE(db.ParseJsonText(json, &values, error, &synced)) << error;
  EXPECT_TRUE(synced);
  TDiagServicePackage* v = db.GetDiagVariant(0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->FRealDiagComms.size(), 1u);
  const TDiagService* s = v->FRealDiagComms[0].FDiagService;
  ASSERT_NE(s->FRequest, nullptr);
  EXPECT_EQ(s->FServiceID, 0x22);
  ASSERT_EQ(s->FRequest->FParams.size(), 2u);  // SID and Value; the unknown one is gone
  ASSERT_NE(s->FRequest->FParams[1].FRealDOPRef.FRealDopBasic, nullptr);
  EXPECT_EQ(s->FRequest->FParams[1].FRealDOPRef.FRealDopBasic->FID, "DOP_Byte");
}

// The sample's two documents: the ECU variant's service refers into the base
// variant by DOCREF, the protocol's comparams into the comparam subset.
TEST(OdxConverter, SamplePackageResolvesLinksAcrossDocuments) {
  pdb::OdxConverter conv;
  const std::string odx = odxtest::SampleOdx(), cs = odxtest::SampleComparams();
  ASSERT_TRUE(conv.AddDocument("FennickSim.odx-d", odx.data(), odx.size()));
  ASSERT_TRUE(conv.AddDocument("ISO_15765_2.odx-cs", cs.data(), cs.size()));
  std::string json;
  ASSERT_TRUE(conv.Convert(json)) << Joined(conv.errors());
  EXPECT_TRUE(conv.warnings().empty()) << Joined(conv.warnings());

  TOdx db;
  TPdxDataValue values;
  std::string error;
  bool synced = false;
  ASSERT_TRUE(db.ParseJsonText(json, &values, error, &synced)) << error;
  EXPECT_TRUE(synced);
  EXPECT_EQ(db.GetDiagVariantList(),
            (std::vector<std::string>{"Fennick simulated ECU",
                                      "Fennick simulated ECU, application 01.00.00"}));
  TDiagServicePackage* ev = db.GetDiagVariant(1);
  const TDiagService* sw = ev->FindService("ReadSoftwareVersion");
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->FRequestRef.FDocRef, "BV_FennickSim");  // DOCREF "FennickSim" -> the layer's ID
  ASSERT_NE(sw->FRequest, nullptr);
  ASSERT_EQ(sw->FPosResponses.size(), 1u);
  ASSERT_FALSE(ev->FRealComParamRefs.empty());  // inherited from the protocol
  EXPECT_EQ(ev->FRealComParamRefs[0]->FDocRef, "CS_UDSOnCAN");
  ASSERT_EQ(db.FComparamSpecs.size(), 1u);
  EXPECT_EQ(db.FComparamSpecs[0].FComParams.size(), 9u);
}

TEST(OdxConverter, Version201ComparamValuesAreRead) {
  const std::string text = Replace(
      SmallOdx("", "2.0.1"), "<DIAG-DATA-DICTIONARY-SPEC>",
      R"(<COMPARAM-REFS><COMPARAM-REF ID-REF="CP_X" DOCREF="Elsewhere" DOCTYPE="COMPARAM-SPEC"><VALUE>0x7E0</VALUE></COMPARAM-REF></COMPARAM-REFS>
        <DIAG-DATA-DICTIONARY-SPEC>)");
  pdb::OdxConverter conv;
  ASSERT_TRUE(conv.AddDocument("old.odx", text.data(), text.size()));
  std::string json;
  ASSERT_TRUE(conv.Convert(json)) << Joined(conv.errors());
  // A document outside the input is a warning; the link is kept as written.
  EXPECT_NE(Joined(conv.warnings()).find("document 'Elsewhere' is not part of the input"),
            std::string::npos);
  EXPECT_NE(json.find(R"("FIDRef":"CP_X","FDocRef":"Elsewhere","FDocType":4,"FValue":"0x7E0")"),
            std::string::npos);
}

TEST(PdxPackage, EntriesLeavingTheDirectoryAreDetected) {
  const struct {
    const char* name;
    bool leaves;
  } cases[] = {{"a.odx-d", false},       {"dir/a.odx-d", false},     {"..a.odx", false},
               {"../a.odx-d", true},     {"a/../../b.odx", true},    {"/etc/a.odx", true},
               {"C:\\win\\a.odx", true}, {"a\\..\\..\\b.odx", true}, {"", true}};
  for (const auto& c : cases) EXPECT_EQ(pdb::LeavesDirectory(c.name), c.leaves) << c.name;
}

TEST(PdxPackage, HostileTruncatedAndForeignPackagesAreRefused) {
  testsupport::TempDir dir("odxpkg");
  std::vector<pdb::InputDocument> docs;
  std::string error;

  ASSERT_TRUE(
      odxtest::WriteZip(dir / "evil.pdx", {{"ok.odx-d", SmallOdx()}, {"../../evil.odx-d", "x"}}));
  EXPECT_FALSE(pdb::ReadInput(dir / "evil.pdx", {}, docs, error));
  EXPECT_NE(error.find("entry '../../evil.odx-d' would leave the output directory"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find(dir / "evil.pdx"), std::string::npos);

  const std::string whole = testsupport::ReadText(odxtest::SamplePdx());
  testsupport::WriteText(dir / "cut.pdx", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(pdb::ReadInput(dir / "cut.pdx", {}, docs, error));
  EXPECT_NE(error.find(dir / "cut.pdx"), std::string::npos) << error;
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;

  testsupport::WriteText(dir / "text.pdx", "this is no zip archive\n");
  EXPECT_FALSE(pdb::ReadInput(dir / "text.pdx", {}, docs, error));
  EXPECT_NE(error.find(dir / "text.pdx"), std::string::npos) << error;

  pdb::InputLimits few;
  few.maxEntries = 1;
  EXPECT_FALSE(pdb::ReadInput(odxtest::SamplePdx(), few, docs, error));
  EXPECT_NE(error.find("more than 1 entries"), std::string::npos) << error;

  ASSERT_TRUE(pdb::ReadInput(odxtest::SamplePdx(), {}, docs, error)) << error;
  ASSERT_EQ(docs.size(), 2u);
}

// The committed package holds exactly the ODX sources next to it
// (scripts/make-sample-pdx.sh rebuilds it).
TEST(PdxPackage, SamplePackageMatchesItsSources) {
  std::vector<pdb::InputDocument> docs;
  std::string error;
  ASSERT_TRUE(pdb::ReadInput(odxtest::SamplePdx(), {}, docs, error)) << error;
  for (const pdb::InputDocument& d : docs)
    EXPECT_EQ(d.data, testsupport::ReadText(odxtest::Examples() + "/odx/" + d.name))
        << d.name << " differs from examples/odx: run scripts/make-sample-pdx.sh";
}

}  // namespace
