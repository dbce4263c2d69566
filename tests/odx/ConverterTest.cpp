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

// Each line is followed by "\n", so one search covers all errors or warnings at once.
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
  // The DOP-REF points at an ID that no element has.
  const std::string dangling =
      Replace(SmallOdx(), "<DOP-REF ID-REF=\"DOP_Byte\"/>", "<DOP-REF ID-REF=\"DOP_Nowhere\"/>");
  // The same dangling ID, but with a DOCREF naming this document's own container short name,
  // "Small".
  const std::string danglingDoc = Replace(SmallOdx(), "<DOP-REF ID-REF=\"DOP_Byte\"/>",
                                          "<DOP-REF ID-REF=\"DOP_Nowhere\" DOCREF=\"Small\"/>");
  // Adds a DOP whose length key refers to a parameter ID, P_Gone, that does not exist.
  const std::string danglingLength =
      Replace(SmallOdx(), "</DATA-OBJECT-PROPS>", R"(<DATA-OBJECT-PROP ID="DOP_Sized">
              <SHORT-NAME>Sized</SHORT-NAME>
              <DIAG-CODED-TYPE xsi:type="PARAM-LENGTH-INFO-TYPE" BASE-DATA-TYPE="A_BYTEFIELD"><LENGTH-KEY-REF ID-REF="P_Gone"/></DIAG-CODED-TYPE>
            </DATA-OBJECT-PROP>
          </DATA-OBJECT-PROPS>)");
  // addFails tells whether the document is refused when it is read (AddDocument) or when its links
  // are resolved (Convert). A line of 0 leaves the line unchecked, as for the unclosed element,
  // where removing one "</SHORT-NAME>" leaves the container's SHORT-NAME open.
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
    // Messages start with the name given here.
    const bool added = conv.AddDocument("doc.odx-d", c.text.data(), c.text.size());
    EXPECT_EQ(added, !c.addFails);
    std::string json;
    if (added) {
      // Convert runs only on a document that was added. A read failure has already left its error.
      EXPECT_FALSE(conv.Convert(json));
    }
    ASSERT_FALSE(conv.errors().empty());
    const std::string& e = conv.errors().front();
    // rfind at position 0 is a prefix test: the first error must begin with the file name and a
    // colon.
    EXPECT_EQ(e.rfind("doc.odx-d:", 0), 0u) << e;
    if (c.line > 0) {
      // The format is "file:line:", for example "doc.odx-d:2:" for a fault at the root element.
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
  // Exactly one error, carrying the line of the mismatched end tag.
  ASSERT_EQ(conv.errors().size(), 1u);
  EXPECT_NE(conv.errors()[0].find("x.odx:4: invalid XML"), std::string::npos) << conv.errors()[0];
}

TEST(OdxConverter, LimitsOnDepthAndSizeAreErrorsNotCrashes) {
  std::string deep = "<ODX MODEL-VERSION=\"2.2.0\">";
  // 300 nested elements inside ODX, beyond the depth limit of 256.
  for (int i = 0; i < 300; ++i) deep += "<X>";
  for (int i = 0; i < 300; ++i) deep += "</X>";
  deep += "</ODX>";
  pdb::OdxConverter conv;
  EXPECT_FALSE(conv.AddDocument("deep.odx", deep.data(), deep.size()));
  EXPECT_NE(Joined(conv.errors()).find("nested deeper than 256"), std::string::npos);

  // maxDocumentBytes of 100 is far below the size of SmallOdx, so AddDocument refuses it.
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
  // Skipping the parameter is a warning, not an error, so Convert succeeds.
  ASSERT_EQ(conv.warnings().size(), 1u);
  EXPECT_NE(conv.warnings()[0].find("w.odx-d:" + std::to_string(LineOf(text, "FUTURE-PARAM")) +
                                    ": unknown PARAM type 'FUTURE-PARAM', parameter skipped"),
            std::string::npos)
      << conv.warnings()[0];

  TOdx db;
  TPdxDataValue values;
  std::string error;
  bool synced = false;
  // ParseJsonText reports through synced, and every load in these tests expects it to be true.
  ASSERT_TRUE(db.ParseJsonText(json, &values, error, &synced)) << error;
  EXPECT_TRUE(synced);
  // Variant 0 is the base variant, the only layer in SmallOdx.
  TDiagServicePackage* v = db.GetDiagVariant(0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->FRealDiagComms.size(), 1u);
  const TDiagService* s = v->FRealDiagComms[0].FDiagService;
  ASSERT_NE(s->FRequest, nullptr);
  EXPECT_EQ(s->FServiceID, 0x22);
  ASSERT_EQ(s->FRequest->FParams.size(), 2u);  // SID and Value; the unknown one is gone
  // The Value parameter's DOP-REF is resolved to the DOP with ID DOP_Byte.
  ASSERT_NE(s->FRequest->FParams[1].FRealDOPRef.FRealDopBasic, nullptr);
  EXPECT_EQ(s->FRequest->FParams[1].FRealDOPRef.FRealDopBasic->FID, "DOP_Byte");
}

// Converts the named documents of examples/odx (no warnings expected) and
// loads the JSON into ADb with every reference resolved.
void ConvertSample(const std::vector<std::string>& ANames, TOdx& ADb, TPdxDataValue& AValues) {
  // Each document is added under its file name, which messages use. ASSERTs in this void helper
  // only return from the helper, so callers check HasFatalFailure afterwards.
  pdb::OdxConverter conv;
  for (const std::string& name : ANames) {
    const std::string text = testsupport::ReadText(odxtest::Examples() + "/odx/" + name);
    ASSERT_TRUE(conv.AddDocument(name, text.data(), text.size())) << Joined(conv.errors());
  }
  std::string json;
  ASSERT_TRUE(conv.Convert(json)) << Joined(conv.errors());
  EXPECT_TRUE(conv.warnings().empty()) << Joined(conv.warnings());
  std::string error;
  bool synced = false;
  ASSERT_TRUE(ADb.ParseJsonText(json, &AValues, error, &synced)) << error;
  EXPECT_TRUE(synced);
}

// The sample's two documents: the ECU variant's service refers into the base
// variant by DOCREF, the protocol's comparams into the comparam subset.
TEST(OdxConverter, SamplePackageResolvesLinksAcrossDocuments) {
  TOdx db;
  TPdxDataValue values;
  ConvertSample({"FennickSim.odx-d", "UDS_On_CAN.odx-c", "ISO_15765_2.odx-cs"}, db, values);
  if (HasFatalFailure()) return;
  // The base variant comes first in the list, then the ECU variant.
  EXPECT_EQ(db.GetDiagVariantList(),
            (std::vector<std::string>{"Fennick simulated ECU",
                                      "Fennick simulated ECU, application 01.00.00"}));
  // Index 1 is the ECU variant.
  TDiagServicePackage* ev = db.GetDiagVariant(1);
  const TDiagService* sw = ev->FindService("ReadSoftwareVersion");
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->FRequestRef.FDocRef, "BV_FennickSim");  // DOCREF "FennickSim" -> the layer's ID
  ASSERT_NE(sw->FRequest, nullptr);
  ASSERT_EQ(sw->FPosResponses.size(), 1u);
  ASSERT_FALSE(ev->FRealComParamRefs.empty());  // inherited from the protocol
  EXPECT_EQ(ev->FRealComParamRefs[0]->FDocRef, "CS_UDSOnCAN");
  ASSERT_EQ(db.FComparamSpecs.size(), 1u);
  // The single comparam subset, with its nine comparams.
  EXPECT_EQ(db.FComparamSpecs[0].FComParams.size(), 9u);
}

// The flash and vehicle-information documents of the sample load with the
// values their ODX gives, their links resolved to the layers' IDs.
TEST(OdxConverter, SampleFlashAndVehicleInformationLoad) {
  TOdx db;
  TPdxDataValue values;
  ConvertSample({"FennickSim.odx-d", "UDS_On_CAN.odx-c", "ISO_15765_2.odx-cs", "FennickSim.odx-f",
                 "FennickSim.odx-v"},
                db, values);
  if (HasFatalFailure()) return;

  // The expected values are the ones written in FennickSim.odx-f.
  const TFlash& fl = db.FFlash;
  EXPECT_EQ(fl.FID, "FL_FennickSim");
  EXPECT_EQ(fl.FModelVersion, "2.2.0");
  ASSERT_EQ(fl.FAdminDatas.FDocRevisions.size(), 1u);
  ASSERT_EQ(fl.FECU_Mems.size(), 1u);
  const TMem& mem = fl.FECU_Mems[0].MEM;
  ASSERT_EQ(mem.FSessions.size(), 1u);
  const TSession& ses = mem.FSessions[0];
  EXPECT_EQ(ses.FDataBlockRefs, std::vector<std::string>{"DB_App"});
  ASSERT_EQ(ses.FSecurities.size(), 1u);
  EXPECT_EQ(ses.FSecurities[0].FSecurityMethod.FType, A_ASCIISTRING_3);
  EXPECT_EQ(ses.FSecurities[0].FSecurityMethod.FName, "SeedKeyLevel1");
  EXPECT_EQ(ses.FSecurities[0].FFWSigNature.FType, A_BYTEFIELD_3);
  EXPECT_EQ(ses.FSecurities[0].FCheckSum.FName, "305419896");
  ASSERT_EQ(ses.FSDGs.size(), 1u);
  EXPECT_EQ(ses.FSDGs[0].FSDs.at(0).FText, "flows/download.flow");
  // There are two data blocks. The first has two segments: one sized by its length, the other by
  // its start and end addresses.
  ASSERT_EQ(mem.FDataBlocks.size(), 2u);
  const TDataBlock& app = mem.FDataBlocks[0];
  EXPECT_EQ(app.FType, "CODE");
  EXPECT_EQ(app.FFlashDataRef, "FD_App");
  ASSERT_EQ(app.FSegments.size(), 2u);
  EXPECT_EQ(app.FSegments[0].FSouceStartAddress, 0x10000u);
  EXPECT_EQ(app.FSegments[0].FUncompressedSize, 4096);
  EXPECT_EQ(app.FSegments[1].FSouceStartAddress, 0x20000u);
  EXPECT_EQ(app.FSegments[1].FUncompressedSize, 0x200);  // from the end address
  EXPECT_EQ(mem.FDataBlocks[1].FSegments.at(0).FSouceStartAddress, 0x30000u);  // "0x" form
  ASSERT_EQ(app.FOwnIdents.size(), 1u);
  EXPECT_EQ(app.FOwnIdents[0].FIdentValue_Type, EIDENT_VALUE_TYPE::A_ASCIISTRING);
  EXPECT_EQ(app.FOwnIdents[0].FIdentValue_Name, "1.2.3");
  ASSERT_EQ(mem.FFlashDatas.size(), 2u);
  // The extern flash data keeps its file name and has no data. The second flash data holds its
  // data as text and has format BINARY.
  EXPECT_EQ(mem.FFlashDatas[0].FXSIType, "EXTERN-FLASHDATA");
  EXPECT_EQ(mem.FFlashDatas[0].FDataFormat_Selction, INTEL_HEX);
  EXPECT_EQ(mem.FFlashDatas[0].FExternFileName, "multiblock.hex");
  EXPECT_EQ(mem.FFlashDatas[0].FData, "");
  EXPECT_EQ(mem.FFlashDatas[1].FDataFormat_Selction, BINARY);
  EXPECT_EQ(mem.FFlashDatas[1].FEncryptCopmpressMethod.FType, A_BYTEFIELD_2);
  EXPECT_EQ(mem.FFlashDatas[1].FData, "DEADBEEF");
  // The connector's layer reference is resolved to the base variant's ID in both DOCREF and
  // ID-REF.
  ASSERT_EQ(fl.FECUMemConnectors.size(), 1u);
  const TECUMemConnector& con = fl.FECUMemConnectors[0];
  EXPECT_EQ(con.FECUMemRef, "EM_FennickSim");
  ASSERT_EQ(con.FSessionDescs.size(), 1u);
  EXPECT_EQ(con.FSessionDescs[0].FDirection, DOWNLOAD);
  EXPECT_EQ(con.FSessionDescs[0].FSessionSNRef, "AppSession");
  EXPECT_EQ(con.FSessionDescs[0].FDiagCommSNRef, "ProgrammingSession_Start");
  ASSERT_EQ(con.FIdentDescs.size(), 1u);
  EXPECT_EQ(con.FIdentDescs[0].FOut_Param_If_SNRef, "SoftwareVersion");
  ASSERT_EQ(con.FLayerRef.size(), 1u);
  EXPECT_EQ(con.FLayerRef[0].FDocRef, "BV_FennickSim");
  EXPECT_EQ(con.FLayerRef[0].FIdRef, "BV_FennickSim");

  // These values come from FennickSim.odx-v, and the reference lists keep their written order.
  const TVehileInfoSpec& vis = db.FVehicleInfoSpec;
  EXPECT_EQ(vis.FID, "VIS_FennickSim");
  EXPECT_EQ(vis.FDesc, "One bench vehicle.");
  ASSERT_EQ(vis.FInfoComponents.size(), 2u);
  EXPECT_EQ(vis.FInfoComponents[1].FXSIType, "MODEL-YEAR");
  ASSERT_EQ(vis.FVehicleInformations.size(), 1u);
  const TVehicleInformation& vi = vis.FVehicleInformations[0];
  EXPECT_EQ(vi.FInformationComponentRefs, (std::vector<std::string>{"IC_Bench", "IC_2026"}));
  ASSERT_EQ(vi.FVehicleConnectors.size(), 1u);
  ASSERT_EQ(vi.FVehicleConnectors[0].FVehicleConnectorPins.size(), 2u);
  EXPECT_EQ(vi.FVehicleConnectors[0].FVehicleConnectorPins[1].FType, "LOW");
  EXPECT_EQ(vi.FVehicleConnectors[0].FVehicleConnectorPins[1].FPINNumber, 14u);
  ASSERT_EQ(vi.FLogicalLinks.size(), 1u);
  const TLogicalLink& ll = vi.FLogicalLinks[0];
  EXPECT_EQ(ll.FPhysicalVehicleLinkRef, "PVL_Can");
  EXPECT_EQ(ll.FProtocolRef.FDocRef, "PR_UDSOnCAN");
  EXPECT_EQ(ll.FBaseVariantRef.FIdRef, "BV_FennickSim");
  ASSERT_EQ(ll.FLinkComparamRefs.size(), 1u);
  EXPECT_EQ(ll.FLinkComparamRefs[0].FDocRef, "CS_UDSOnCAN");
  EXPECT_EQ(ll.FLinkComparamRefs[0].FValue, "2016");
  ASSERT_EQ(vi.FPhysicalVehicleLinks.size(), 1u);
  EXPECT_EQ(vi.FPhysicalVehicleLinks[0].FVehicleConnectorPinRefs,
            (std::vector<std::string>{"PIN_CanHigh", "PIN_CanLow"}));
}

// A flash document's broken links name file and line; an unknown data format
// is a warning and the rest converts.
TEST(OdxConverter, FlashLinksAreChecked) {
  const std::string flash = testsupport::ReadText(odxtest::Examples() + "/odx/FennickSim.odx-f");
  // The data block's FLASHDATA-REF now points at an ID that no flash data has.
  const std::string dangling =
      Replace(flash, "<FLASHDATA-REF ID-REF=\"FD_App\"/>", "<FLASHDATA-REF ID-REF=\"FD_None\"/>");
  pdb::OdxConverter bad;
  ASSERT_TRUE(bad.AddDocument("a.odx-f", dangling.data(), dangling.size()));
  std::string json;
  EXPECT_FALSE(bad.Convert(json));
  EXPECT_NE(Joined(bad.errors())
                .find("a.odx-f:" + std::to_string(LineOf(dangling, "FD_None")) +
                      ": dangling reference <FLASHDATA-REF ID-REF=\"FD_None\">"),
            std::string::npos)
      << Joined(bad.errors());

  // USER-DEFINED is not one of the data formats the converter maps.
  const std::string user = Replace(flash, "SELECTION=\"BINARY\"", "SELECTION=\"USER-DEFINED\"");
  pdb::OdxConverter alone;  // without the layers: the layer link is kept as written
  ASSERT_TRUE(alone.AddDocument("b.odx-f", user.data(), user.size()));
  ASSERT_TRUE(alone.Convert(json)) << Joined(alone.errors());
  const std::string warnings = Joined(alone.warnings());
  EXPECT_NE(warnings.find("DATAFORMAT 'USER-DEFINED' is read as BINARY"), std::string::npos)
      << warnings;
  // The layer document FennickSim is not given, and that is a warning, not an error.
  EXPECT_NE(warnings.find("document 'FennickSim' is not part of the input"), std::string::npos);
  TOdx db;
  TPdxDataValue values;
  std::string error;
  ASSERT_TRUE(db.ParseJsonText(json, &values, error)) << error;
  EXPECT_EQ(db.FFlash.FECU_Mems.at(0).MEM.FFlashDatas.at(1).FDataFormat_Selction, BINARY);
  // Without the layer document the DOCREF stays as written, "FennickSim". With the full sample it
  // becomes the layer ID BV_FennickSim.
  EXPECT_EQ(db.FFlash.FECUMemConnectors.at(0).FLayerRef.at(0).FDocRef, "FennickSim");
}

// The JSON written to a file in blocks is the text Convert returns, also
// across block boundaries; the text given over (parsed in place) converts as
// a copy does. The layers are converted on several threads, some into texts
// of their own written after the ones before them.
TEST(OdxConverter, JsonStreamedToAFileEqualsTheText) {
  const std::string odx = odxtest::LargeOdx(5, 320);
  pdb::OdxConverter copied, taken;
  ASSERT_TRUE(copied.AddDocument("big.odx-d", odx.data(), odx.size()));
  // taken receives an rvalue string; copied received a pointer and a size.
  ASSERT_TRUE(taken.AddDocument("big.odx-d", std::string(odx)));
  std::string json;
  ASSERT_TRUE(copied.Convert(json)) << Joined(copied.errors());
  ASSERT_GT(json.size(), 1u << 20);  // more than one block
  testsupport::TempDir dir("odxstream");
  const std::string path = dir / "out.json";
  // "wb" writes the bytes without newline translation, so the file can equal json exactly.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(taken.Convert(f)) << Joined(taken.errors());
  // Closing the file flushes it before it is read back.
  std::fclose(f);
  // EXPECT_TRUE on the comparison keeps gtest from printing both megabyte-sized texts on a
  // mismatch.
  EXPECT_TRUE(testsupport::ReadText(path) == json);
}

// Whichever thread converts which layer, the messages come in the order of
// the layers.
TEST(OdxConverter, MessagesOfLayersConvertedOnThreadsKeepTheirOrder) {
  std::string odx = odxtest::LargeOdx(5, 40);
  // References in layers 3 and 1 are made dangling, layer 3 first, so the expected message order
  // is not the order of the edits.
  odx = Replace(odx, "ID-REF=\"DOP_BV3\"", "ID-REF=\"DOP_Gone3\"");
  odx = Replace(odx, "ID-REF=\"DOP_BV1\"", "ID-REF=\"DOP_Gone1\"");
  // Five runs give the threads several chances to finish in a different order.
  for (int run = 0; run < 5; ++run) {
    pdb::OdxConverter conv;
    ASSERT_TRUE(conv.AddDocument("order.odx-d", odx.data(), odx.size()));
    std::string json;
    EXPECT_FALSE(conv.Convert(json));
    ASSERT_EQ(conv.errors().size(), 2u) << Joined(conv.errors());
    // The first message belongs to layer 1 and the second to layer 3.
    EXPECT_NE(conv.errors()[0].find("order.odx-d:"), std::string::npos);
    EXPECT_NE(conv.errors()[0].find("dangling reference <DOP-REF ID-REF=\"DOP_Gone1\">"),
              std::string::npos)
        << Joined(conv.errors());
    EXPECT_NE(conv.errors()[1].find("DOP_Gone3"), std::string::npos) << Joined(conv.errors());
  }
}

// ECU variants whose parent reference names the container that holds their
// base variant load; a reference into a container that does not hold the
// target says which kind of document was searched.
TEST(OdxConverter, ReferencesIntoAContainerResolve) {
  using P = odxtest::TPackageOfOtherTools;
  // Each case gives the DOCREF and DOCTYPE of the ECU variants' parent reference, plus the
  // expected error or nullptr. DLC_UDS_Common is the container holding BV_Common, and Common is
  // that layer's short name. DLC_Variants does not hold BV_Common.
  const struct {
    const char *docRef, *docType, *error;
  } cases[] = {
      {"DLC_UDS_Common", "CONTAINER", nullptr},
      {"Common", "LAYER", nullptr},
      {"DLC_Variants", "CONTAINER",
       R"(dangling reference <PARENT-REF ID-REF="BV_Common" DOCREF="DLC_Variants" )"
       R"(DOCTYPE="CONTAINER">: not in the CONTAINER 'DLC_Variants')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.docRef);
    pdb::OdxConverter conv;
    // The common layers, the variants with this case's parent reference, and the comparam subset,
    // each under its own file name.
    for (const auto& [name, text] : {std::pair{"c.odx-d", P::Common()},
                                     {"v.odx-d", P::Variants(c.docRef, c.docType)},
                                     {"s.odx-cs", P::Subset()}})
      ASSERT_TRUE(conv.AddDocument(name, text.data(), text.size())) << Joined(conv.errors());
    std::string json;
    if (c.error != nullptr) {
      EXPECT_FALSE(conv.Convert(json));
      EXPECT_NE(Joined(conv.errors()).find(c.error), std::string::npos) << Joined(conv.errors());
      // A failing case has no JSON to load.
      continue;
    }
    ASSERT_TRUE(conv.Convert(json)) << Joined(conv.errors());
    EXPECT_TRUE(conv.warnings().empty()) << Joined(conv.warnings());
    TOdx db;
    TPdxDataValue values;
    std::string error;
    bool synced = false;
    ASSERT_TRUE(db.ParseJsonText(json, &values, error, &synced)) << error;
    EXPECT_TRUE(synced);
    // Index 2 is ECU_A in the loaded variant list.
    TDiagServicePackage* ecuA = db.GetDiagVariant(2);
    ASSERT_NE(ecuA, nullptr);
    EXPECT_EQ(ecuA->FShortName, "ECU_A");
    ASSERT_EQ(ecuA->FParentRefs.size(), 1u);
    EXPECT_EQ(ecuA->FParentRefs[0].FDocRef, "BV_Common");  // the layer inside the container
    // The parent pointer is set on load and points to the base variant.
    ASSERT_NE(ecuA->FParent, nullptr);
    EXPECT_EQ(ecuA->FParent->FID, "BV_Common");
  }
}

TEST(OdxConverter, Version201ComparamValuesAreRead) {
  // Model version 2.0.1, with a COMPARAM-REF that has a VALUE element and points into a comparam
  // spec named Elsewhere, which is not given.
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
  // The written DOCTYPE COMPARAM-SPEC appears as FDocType 4, and the value text stays "0x7E0".
  EXPECT_NE(json.find(R"("FIDRef":"CP_X","FDocRef":"Elsewhere","FDocType":4,"FValue":"0x7E0")"),
            std::string::npos);
}

TEST(PdxPackage, EntriesLeavingTheDirectoryAreDetected) {
  // "..a.odx" is a name, not a parent step. Backslashes count as separators just like slashes.
  // Absolute paths and drive paths leave the directory, and so does an empty name.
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
  // docs and error are reused by every call below.
  std::vector<pdb::InputDocument> docs;
  std::string error;

  ASSERT_TRUE(
      odxtest::WriteZip(dir / "evil.pdx", {{"ok.odx-d", SmallOdx()}, {"../../evil.odx-d", "x"}}));
  // One bad entry refuses the whole package. The message names both the entry and the package
  // path.
  EXPECT_FALSE(pdb::ReadInput(dir / "evil.pdx", {}, docs, error));
  EXPECT_NE(error.find("entry '../../evil.odx-d' would leave the output directory"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find(dir / "evil.pdx"), std::string::npos);

  const std::string whole = testsupport::ReadText(odxtest::SamplePdx());
  // Only the first half of the sample package is written.
  testsupport::WriteText(dir / "cut.pdx", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(pdb::ReadInput(dir / "cut.pdx", {}, docs, error));
  EXPECT_NE(error.find(dir / "cut.pdx"), std::string::npos) << error;
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;

  // A file that is not a zip archive at all.
  testsupport::WriteText(dir / "text.pdx", "this is no zip archive\n");
  EXPECT_FALSE(pdb::ReadInput(dir / "text.pdx", {}, docs, error));
  EXPECT_NE(error.find(dir / "text.pdx"), std::string::npos) << error;

  // The sample package has more than the one entry allowed here.
  pdb::InputLimits few;
  few.maxEntries = 1;
  EXPECT_FALSE(pdb::ReadInput(odxtest::SamplePdx(), few, docs, error));
  EXPECT_NE(error.find("more than 1 entries"), std::string::npos) << error;

  // With the default limits the sample reads as five documents.
  ASSERT_TRUE(pdb::ReadInput(odxtest::SamplePdx(), {}, docs, error)) << error;
  ASSERT_EQ(docs.size(), 5u);
}

// The committed package holds exactly the ODX sources next to it
// (scripts/make-sample-pdx.sh rebuilds it).
TEST(PdxPackage, SamplePackageMatchesItsSources) {
  std::vector<pdb::InputDocument> docs;
  std::string error;
  ASSERT_TRUE(pdb::ReadInput(odxtest::SamplePdx(), {}, docs, error)) << error;
  // Each document read from the package matches, byte for byte, the file of the same name in
  // examples/odx.
  for (const pdb::InputDocument& d : docs)
    EXPECT_EQ(d.data, testsupport::ReadText(odxtest::Examples() + "/odx/" + d.name))
        << d.name << " differs from examples/odx: run scripts/make-sample-pdx.sh";
}

}  // namespace
