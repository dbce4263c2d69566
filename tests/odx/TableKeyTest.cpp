// Tables whose key is a plain data object (a measurement table read by data
// identifier): converted from ODX, the request is built from the row the user
// selects and the answer is decoded through the row its key selects.
#include <gtest/gtest.h>

#include <cstring>

#include "database/DBDiagService.h"
#include "database/DiagDatabase.h"
#include "host/Ulomformatdef.h"
#include "odx/OdxTestSupport.h"
#include "support/HostFixture.h"
#include "tools/pdbparser/OdxConverter.h"

namespace {

// A base variant reading measurements by identifier: the table's key is an
// IDENTICAL UINT16; row 8192 holds a structure (voltage, speed), row 8193 a
// plain data object (an 8-bit temperature), row 8194 a structure by SNREF.
const char* const kMeasurementOdx = R"(<?xml version="1.0" encoding="UTF-8"?>
<ODX xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" MODEL-VERSION="2.2.0">
  <DIAG-LAYER-CONTAINER ID="DLC">
    <SHORT-NAME>Meas</SHORT-NAME>
    <BASE-VARIANTS>
      <BASE-VARIANT ID="BV">
        <SHORT-NAME>Meas</SHORT-NAME>
        <DIAG-DATA-DICTIONARY-SPEC>
          <DATA-OBJECT-PROPS>
            <DATA-OBJECT-PROP ID="DOP_Did">
              <SHORT-NAME>Did</SHORT-NAME>
              <COMPU-METHOD><CATEGORY>IDENTICAL</CATEGORY></COMPU-METHOD>
              <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>16</BIT-LENGTH></DIAG-CODED-TYPE>
              <PHYSICAL-TYPE BASE-DATA-TYPE="A_UINT32"/>
            </DATA-OBJECT-PROP>
            <DATA-OBJECT-PROP ID="DOP_Volt">
              <SHORT-NAME>Volt</SHORT-NAME>
              <COMPU-METHOD><CATEGORY>LINEAR</CATEGORY><COMPU-INTERNAL-TO-PHYS><COMPU-SCALES><COMPU-SCALE>
                <COMPU-RATIONAL-COEFFS><COMPU-NUMERATOR><V>0</V><V>0.1</V></COMPU-NUMERATOR></COMPU-RATIONAL-COEFFS>
              </COMPU-SCALE></COMPU-SCALES></COMPU-INTERNAL-TO-PHYS></COMPU-METHOD>
              <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE>
              <PHYSICAL-TYPE BASE-DATA-TYPE="A_FLOAT64"/>
            </DATA-OBJECT-PROP>
            <DATA-OBJECT-PROP ID="DOP_Word">
              <SHORT-NAME>Word</SHORT-NAME>
              <COMPU-METHOD><CATEGORY>IDENTICAL</CATEGORY></COMPU-METHOD>
              <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>16</BIT-LENGTH></DIAG-CODED-TYPE>
              <PHYSICAL-TYPE BASE-DATA-TYPE="A_UINT32"/>
            </DATA-OBJECT-PROP>
            <DATA-OBJECT-PROP ID="DOP_Temp">
              <SHORT-NAME>Temp</SHORT-NAME>
              <COMPU-METHOD><CATEGORY>LINEAR</CATEGORY><COMPU-INTERNAL-TO-PHYS><COMPU-SCALES><COMPU-SCALE>
                <COMPU-RATIONAL-COEFFS><COMPU-NUMERATOR><V>-40</V><V>1</V></COMPU-NUMERATOR></COMPU-RATIONAL-COEFFS>
              </COMPU-SCALE></COMPU-SCALES></COMPU-INTERNAL-TO-PHYS></COMPU-METHOD>
              <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE>
              <PHYSICAL-TYPE BASE-DATA-TYPE="A_FLOAT64"/>
            </DATA-OBJECT-PROP>
          </DATA-OBJECT-PROPS>
          <STRUCTURES>
            <STRUCTURE ID="STR_Battery">
              <SHORT-NAME>Battery</SHORT-NAME>
              <PARAMS>
                <PARAM xsi:type="VALUE"><SHORT-NAME>Voltage</SHORT-NAME><LONG-NAME>Battery voltage</LONG-NAME><BYTE-POSITION>0</BYTE-POSITION><DOP-REF ID-REF="DOP_Volt"/></PARAM>
                <PARAM xsi:type="VALUE"><SHORT-NAME>Speed</SHORT-NAME><LONG-NAME>Pump speed</LONG-NAME><BYTE-POSITION>1</BYTE-POSITION><DOP-REF ID-REF="DOP_Word"/></PARAM>
              </PARAMS>
            </STRUCTURE>
            <STRUCTURE ID="STR_Count">
              <SHORT-NAME>Counter</SHORT-NAME>
              <PARAMS>
                <PARAM xsi:type="VALUE"><SHORT-NAME>Count</SHORT-NAME><LONG-NAME>Start count</LONG-NAME><BYTE-POSITION>0</BYTE-POSITION><DOP-REF ID-REF="DOP_Word"/></PARAM>
              </PARAMS>
            </STRUCTURE>
          </STRUCTURES>
          <TABLES>
            <TABLE ID="TAB_Meas">
              <SHORT-NAME>Measurements</SHORT-NAME>
              <KEY-DOP-REF ID-REF="DOP_Did"/>
              <TABLE-ROW ID="ROW_Battery"><SHORT-NAME>BatteryState</SHORT-NAME><KEY>8192</KEY><STRUCTURE-REF ID-REF="STR_Battery"/></TABLE-ROW>
              <TABLE-ROW ID="ROW_Temp"><SHORT-NAME>CoolantTemp</SHORT-NAME><KEY>8193</KEY><DATA-OBJECT-PROP-REF ID-REF="DOP_Temp"/></TABLE-ROW>
              <TABLE-ROW ID="ROW_Count"><SHORT-NAME>Starts</SHORT-NAME><KEY> 0x2002 </KEY><STRUCTURE-SNREF SHORT-NAME="Counter"/></TABLE-ROW>
            </TABLE>
          </TABLES>
        </DIAG-DATA-DICTIONARY-SPEC>
        <DIAG-COMMS>
          <DIAG-SERVICE ID="DS_Read">
            <SHORT-NAME>ReadMeasurement</SHORT-NAME>
            <REQUEST-REF ID-REF="RQ_Read"/>
            <POS-RESPONSE-REFS><POS-RESPONSE-REF ID-REF="PR_Read"/></POS-RESPONSE-REFS>
          </DIAG-SERVICE>
          <DIAG-SERVICE ID="DS_Write">
            <SHORT-NAME>WriteMeasurement</SHORT-NAME>
            <REQUEST-REF ID-REF="RQ_Write"/>
          </DIAG-SERVICE>
        </DIAG-COMMS>
        <REQUESTS>
          <REQUEST ID="RQ_Read">
            <SHORT-NAME>RQ_Read</SHORT-NAME>
            <PARAMS>
              <PARAM xsi:type="CODED-CONST"><SHORT-NAME>SID</SHORT-NAME><BYTE-POSITION>0</BYTE-POSITION><CODED-VALUE>34</CODED-VALUE>
                <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE></PARAM>
              <PARAM xsi:type="TABLE-KEY" ID="P_ReqDid"><SHORT-NAME>Did</SHORT-NAME><LONG-NAME>Identifier</LONG-NAME><BYTE-POSITION>1</BYTE-POSITION><TABLE-REF ID-REF="TAB_Meas"/></PARAM>
            </PARAMS>
          </REQUEST>
          <REQUEST ID="RQ_Write">
            <SHORT-NAME>RQ_Write</SHORT-NAME>
            <PARAMS>
              <PARAM xsi:type="CODED-CONST"><SHORT-NAME>SID</SHORT-NAME><BYTE-POSITION>0</BYTE-POSITION><CODED-VALUE>46</CODED-VALUE>
                <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE></PARAM>
              <PARAM xsi:type="TABLE-KEY" ID="P_WrDid"><SHORT-NAME>Did</SHORT-NAME><LONG-NAME>Identifier</LONG-NAME><BYTE-POSITION>1</BYTE-POSITION><TABLE-REF ID-REF="TAB_Meas"/></PARAM>
              <PARAM xsi:type="TABLE-STRUCT"><SHORT-NAME>Record</SHORT-NAME><LONG-NAME>Record</LONG-NAME><BYTE-POSITION>3</BYTE-POSITION><TABLE-KEY-REF ID-REF="P_WrDid"/></PARAM>
            </PARAMS>
          </REQUEST>
        </REQUESTS>
        <POS-RESPONSES>
          <POS-RESPONSE ID="PR_Read">
            <SHORT-NAME>PR_Read</SHORT-NAME>
            <PARAMS>
              <PARAM xsi:type="CODED-CONST"><SHORT-NAME>SID</SHORT-NAME><BYTE-POSITION>0</BYTE-POSITION><CODED-VALUE>98</CODED-VALUE>
                <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE></PARAM>
              <PARAM xsi:type="TABLE-KEY" ID="P_RespDid"><SHORT-NAME>Did</SHORT-NAME><LONG-NAME>Identifier</LONG-NAME><BYTE-POSITION>1</BYTE-POSITION><TABLE-REF ID-REF="TAB_Meas"/></PARAM>
              <PARAM xsi:type="TABLE-STRUCT"><SHORT-NAME>Record</SHORT-NAME><LONG-NAME>Record</LONG-NAME><BYTE-POSITION>3</BYTE-POSITION><TABLE-KEY-REF ID-REF="P_RespDid"/></PARAM>
            </PARAMS>
          </POS-RESPONSE>
        </POS-RESPONSES>
      </BASE-VARIANT>
    </BASE-VARIANTS>
  </DIAG-LAYER-CONTAINER>
</ODX>
)";

// The hex text is trimmed so that results compare directly with expected strings such as "22 20
// 00".
std::string HexOf(const std::vector<uint8_t>& AData) {
  return TrimText(ByteBuffer2Hex(AData.data(), static_cast<int32_t>(AData.size()), false));
}

// Every test starts from a fresh conversion: SetUp converts kMeasurementOdx to JSON, parses it
// into FDb and initialises FService from DS_Read. Select, Build and Decode therefore work on the
// read service unless a test re-initialises FService first.
class MeasurementTable : public ::testing::Test {
 protected:
  void SetUp() override {
    pdb::OdxConverter conv;
    // The raw literal is added with its strlen length under a document name ending in .odx-d.
    ASSERT_TRUE(conv.AddDocument("meas.odx-d", kMeasurementOdx, std::strlen(kMeasurementOdx)));
    std::string json;
    ASSERT_TRUE(conv.Convert(json));
    // The message after << is only evaluated when the expectation fails, that is when the warnings
    // are not empty, so front() always has an element to return.
    EXPECT_TRUE(conv.warnings().empty()) << conv.warnings().front();
    std::string error;
    // synced starts false so that the expectation below shows ParseJsonText set it; TableRows
    // starts it true for the opposite check.
    bool synced = false;
    ASSERT_TRUE(FDb.ParseJsonText(json, &FValues, error, &synced)) << error;
    EXPECT_TRUE(synced) << FLog.AllLines();
    // Index 0 is the document's only layer, the base variant Meas.
    const TDiagServicePackage* layer = FDb.GetDiagVariant(0);
    ASSERT_NE(layer, nullptr);
    const TDiagService* d = layer->FindService("DS_Read");
    ASSERT_NE(d, nullptr);
    FService.IniFromDiagService(*d);
  }

  // Selects the request's row by AText (short name or key value).
  void Select(const std::string& AText) {
    std::vector<TDBParamItem> items;
    FService.PrepareRequestView(items);
    // Every TABLE_KEY parameter of the freshly prepared view receives the text; for DS_Read that
    // is the single Did parameter. The view is rebuilt on each call.
    for (TDBParamItem& i : items)
      if (i.FPara->FXSIType == TABLE_KEY) i.FPara->SetValue(i.FKey, AText);
  }
  std::string Build() {
    std::vector<uint8_t> data;
    // The text "failed" can never be hex output, so tests compare a failed build with EXPECT_EQ
    // like any other result.
    if (!FService.GetRequestDataArray(data)) return "failed";
    return HexOf(data);
  }
  bool Decode(std::string AHex, std::vector<TSignalNode>& ANodes) {
    std::vector<uint8_t> data;
    // The hex text is turned into bytes and parsed by ParserDataArray with its first argument
    // false; ANodes receives the decoded signals.
    HexStringToDataArray(AHex, data, false);
    return FService.ParserDataArray(false, data.data(), static_cast<uint32_t>(data.size()), ANodes);
  }

  // FLog is declared first among the members, so it is constructed before the database and the
  // service and destroyed after them, covering what they log. Logged and AllLines read the
  // captured lines.
  testsupport::HostScope FLog;
  TPdxDataValue FValues;
  TOdx FDb;
  TDBDiagService FService;
};

TEST_F(MeasurementTable, LoadsWithoutWarningsAndBuildsTheSelectedIdentifier) {
  // Neither the per-row structure warnings nor the text-table refusal.
  EXPECT_FALSE(FLog.Logged("Table-Key")) << FLog.AllLines();
  // The key is a 16-bit value written high byte first after SID 0x22 (34): 8192 is 0x2000 and
  // encodes as 20 00, 8193 as 20 01, and the row key " 0x2002 " stands for 8194, so 20 02.
  const struct {
    const char* input;
    const char* request;
  } cases[] = {
      {"BatteryState", "22 20 00"},  // by row short name
      {"8193", "22 20 01"},          // by key value
      {"0x2000", "22 20 00"},        // the same key written in hexadecimal
      {"Starts", "22 20 02"},        // a row whose key is written " 0x2002 "
  };
  for (const auto& c : cases) {
    Select(c.input);
    EXPECT_EQ(Build(), c.request) << c.input << "\n" << FLog.AllLines();
  }
  // A text that is neither a row name nor the key of any row is refused and logged.
  Select("NoSuchRow");
  EXPECT_TRUE(FLog.Logged("Input/select valid table key is invalid"));
}

TEST_F(MeasurementTable, AnswerDecodesThroughTheRowItsKeySelects) {
  std::vector<TSignalNode> nodes;
  // Byte 0x62 is the response SID 98, and key 20 00 selects BatteryState: 7B (123) times 0.1 gives
  // voltage 12.3, and 01 F4 gives speed 500. nodes[0] holds the SID; the key and the record follow
  // under their long names.
  ASSERT_TRUE(Decode("62 20 00 7B 01 F4", nodes)) << FLog.AllLines();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1].FSignalName, "Identifier");
  EXPECT_EQ(nodes[1].FSignalValue, "8192");
  EXPECT_EQ(nodes[2].FSignalName, "Record");
  ASSERT_EQ(nodes[2].FSubSignals.size(), 2u);
  EXPECT_EQ(nodes[2].FSubSignals[0].FSignalName, "Battery voltage");
  EXPECT_EQ(nodes[2].FSubSignals[0].FSignalValue, "12.3");
  EXPECT_EQ(nodes[2].FSubSignals[1].FSignalName, "Pump speed");
  EXPECT_EQ(nodes[2].FSubSignals[1].FSignalValue, "500");

  // A row holding a plain data object decodes as one value.
  ASSERT_TRUE(Decode("62 20 01 5A", nodes)) << FLog.AllLines();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[2].FSignalName, "Record");
  EXPECT_EQ(nodes[2].FSignalValue, "50");
  EXPECT_TRUE(nodes[2].FSubSignals.empty());

  // Key 20 02 selects Starts, whose structure is found by SNREF as Counter; 00 07 decodes to a
  // count of 7.
  ASSERT_TRUE(Decode("62 20 02 00 07", nodes)) << FLog.AllLines();
  ASSERT_EQ(nodes[2].FSubSignals.size(), 1u);
  EXPECT_EQ(nodes[2].FSubSignals[0].FSignalValue, "7");

  // A key outside the table: a clear error, nothing decoded past the key.
  FLog.ClearLines();
  // 12 34 is key 4660, which no row holds, so only the SID node is left.
  EXPECT_FALSE(Decode("62 12 34 00", nodes));
  EXPECT_TRUE(FLog.Logged("No row of table [Measurements] has the key 4660 (Identifier)"))
      << FLog.AllLines();
  EXPECT_EQ(nodes.size(), 1u);
}

// SID 46 is 0x2E. Voltage 13.5 divided by 0.1 is 135, which is 0x87 at byte 3, and speed 4660 is
// 0x1234, written as 12 34 after it.
TEST_F(MeasurementTable, WriteEncodesTheKeyThenTheSelectedRow) {
  const TDiagServicePackage* layer = FDb.GetDiagVariant(0);
  FService.IniFromDiagService(*layer->FindService("DS_Write"));
  // Sets the request parameter AShortName (after the row is selected, its
  // key names the row).
  auto set = [&](const std::string& AShortName, const std::string& AValue) {
    std::vector<TDBParamItem> items;
    FService.PrepareRequestView(items);
    for (TDBParamItem& i : items)
      if (i.FPara->FShortName == AShortName) i.FPara->SetValue(i.FKey, AValue);
  };
  set("Did", "BatteryState");
  set("Voltage", "13.5");
  set("Speed", "4660");
  EXPECT_EQ(Build(), "2E 20 00 87 12 34") << FLog.AllLines();

  // A row of a plain data object: the record is that one value.
  set("Did", "8193");
  set("Record", "25");  // physical; coded 65
  // The record of row 8193 is just the one Temp byte 0x41, following key 20 01.
  EXPECT_EQ(Build(), "2E 20 01 41") << FLog.AllLines();

  // No row selected: the record has nothing to lay out.
  set("Did", "9999");
  EXPECT_EQ(Build(), "failed");
  EXPECT_TRUE(FLog.Logged("DopBasic/DopStruct is null of : Record")) << FLog.AllLines();
}

// The JSON is written directly rather than converted. The eight rows R0 to R7, with keys 8192 to
// 8199, all point at STR_Gone, and the layer declares no structures, so no row's structure
// reference can resolve.
TEST(TableRows, RowsWithoutTargetAreReportedOncePerTable) {
  testsupport::HostScope log;
  std::string rows;
  // The comma goes before every row except the first, which keeps the JSON array well formed.
  for (int i = 0; i < 8; ++i)
    rows += std::string(i ? "," : "") + R"({"FShortName": "R)" + std::to_string(i) +
            R"(", "FKey": ")" + std::to_string(8192 + i) +
            R"(", "FStructureRef": {"FIdRef": "STR_Gone"}})";
  const std::string json =
      R"({"FID": "DB", "FShortName": "DB", "FLongName": "DB", "FModelVersion": "2.2.0",
"FDiagLayerContainer": {"FID": "DLC", "FShortName": "C", "FLongName": "C",
 "FBaseVariants": {"FBaseVariantList": [{"FID": "BV", "FShortName": "BV", "FLongName": "BV",
  "FDiagDataDictionarySpec": {
   "FDataObjectProps": {"FDataObjectPropList": [{"FID": "DOP_Did", "FShortName": "Did", "FCompMethod": {"FCategory": 0},
     "FDiagCodedType": {"FXSIType": 0, "FBaseDataType": 1, "FBitLength": 16, "FIsMotorola": true}}]},
   "FTables": {"FTableList": [{"FID": "TAB", "FShortName": "Dids", "FKeyDOPRef": {"FIdRef": "DOP_Did"},
     "FTableRows": [)" +
      rows + R"(]}]}}}]}}})";
  TOdx db;
  TPdxDataValue values;
  std::string error;
  // synced starts true so that the expectation below proves ParseJsonText cleared it when the
  // references failed.
  bool synced = true;
  ASSERT_TRUE(db.ParseJsonText(json, &values, error, &synced)) << error;
  EXPECT_FALSE(synced);
  const std::string all = log.AllLines();
  // Each search restarts one past the previous match, counting every occurrence. A count of one
  // shows the failure is logged once for the table rather than once per row; that line lists the
  // first five keys and then the total of 8 rows.
  size_t lines = 0;
  for (size_t at = all.find("Find Structure reference"); at != std::string::npos;
       at = all.find("Find Structure reference", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << all;
  EXPECT_TRUE(log.Logged(
      "Find Structure reference of Table-Key [8192, 8193, 8194, 8195, 8196, ... 8 rows of table "
      "Dids] Failed"))
      << all;
}

}  // namespace
