// Parameter records: text <-> bytes for every value type and byte order, bit
// length normalisation, and storage in XML and INI.
#include <algorithm>
#include <pugixml.hpp>

#include "host/DiagnosticUtils.h"
#include "lomhost/services/IniFile.h"
#include "services/Parameters.h"
#include "support/HostFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture that builds one parameter record per case and searches the log lines captured by
// testsupport::HostFixture.
class Parameters : public testsupport::HostFixture {
 protected:
  // iniData runs first because it gives each type its own bit length (8 for type 9, 64 for
  // Lom_DOUBLE, as the lookup test shows). The requested length is set afterwards so that a case
  // can give an odd or too long length. The name "P" is why the range and invalid-value messages
  // in the tables start with "P:".
  static TParameters Param(TVALUETYPE AType, int32_t ABits, TBYTEORDER AOrder = T_Intel) {
    TParameters p;
    p.iniData(0, AType, AOrder, 0);
    p.FName = "P";
    p.FBitLength = ABits;
    return p;
  }
  // True only when some captured line equals AText exactly and carries ALevel. A line that merely
  // contains the text, or the right text at another level, does not count.
  bool Logged(const std::string& AText, int32_t ALevel) {
    for (const auto& [t, l] : Lines()) {
      if (t == AText && l == ALevel) return true;
    }
    return false;
  }
};

// One row of the encoding table: the parameter's type and bit length, the typed text, whether
// conversion must succeed, the bytes it must give, and a log line with its level.
struct EncodeCase {
  TVALUETYPE type;
  int32_t bits;
  std::string text;
  bool ok;
  Bytes bytes;      // least significant first
  std::string log;  // a line that must be logged ("" = none at level 1 or 2)
  int32_t level;
};

// The rows walk each value type through its range limits, hex prefixes, bad text and length
// normalisation. Failing rows leave bytes empty because the bytes are only compared when ok is
// true.
TEST_F(Parameters, TextToBytesTable) {
  const EncodeCase cases[] = {
      {Lom_UINT, 8, "255", true, {0xFF}, "", 0},
      {Lom_UINT, 8, "256", false, {}, "P:Out of range[0,255], check the length value", 1},
      {Lom_UINT, 16, "0x1234", true, {0x34, 0x12}, "", 0},
      {Lom_UINT, 24, "$ABCDEF", true, {0xEF, 0xCD, 0xAB}, "", 0},
      {Lom_UINT, 32, "4294967295", true, {0xFF, 0xFF, 0xFF, 0xFF}, "", 0},
      {Lom_UINT,
       32,
       "4294967296",
       false,
       {},
       "P:Out of range[0,4294967295], check the length value",
       1},
      {Lom_UINT, 8, "", false, {}, "Invalid UInt Value", 1},
      {Lom_UINT, 8, "12a", false, {}, "Invalid UInt Value", 1},
      {Lom_UINT, 8, "-1", false, {}, "Invalid UInt Value", 1},
      {Lom_UINT, 40, "1", true, {1, 0, 0, 0}, "Length of integer should not more than 32 bits", 2},
      {Lom_UINT, 12, "1", true, {1}, "Length should multiple of [8]", 2},
      {Lom_INT, 16, "-2", true, {0xFE, 0xFF}, "", 0},
      {Lom_INT, 16, "-32768", true, {0x00, 0x80}, "", 0},
      {Lom_INT, 16, "32767", true, {0xFF, 0x7F}, "", 0},
      {Lom_INT, 16, "32768", false, {}, "P:Out of range[-32768,32767], check the length value", 1},
      {Lom_INT, 8, "-129", false, {}, "P:Out of range[-128,127], check the length value", 1},
      {Lom_INT, 24, "-1", true, {0xFF, 0xFF, 0xFF}, "", 0},
      {Lom_INT, 32, "x", false, {}, "Invalid Int Value", 1},
      {Lom_SINGLE, 8, "1.5", true, {0x00, 0x00, 0xC0, 0x3F}, "", 0},  // length becomes 32
      {Lom_SINGLE, 32, "1e39", false, {}, "P:Invalid Single Value", 1},
      {Lom_SINGLE, 32, "", false, {}, "P:Invalid Single Value", 1},
      {Lom_DOUBLE, 64, "-2", true, {0, 0, 0, 0, 0, 0, 0, 0xC0}, "", 0},
      {Lom_DOUBLE, 64, "two", false, {}, "P:Invalid Double Value", 1},
      {Lom_HEX_ARRAY, 32, "1 23", true, {0x23, 0x01, 0x00, 0x00}, "", 0},
      {Lom_HEX_ARRAY, 16, "", true, {0x00, 0x00}, "", 0},
      {Lom_HEX_ARRAY,
       16,
       "12345",
       false,
       {},
       "P:Length Of Input Value is 5Number of input array out of range[0,2], check the length "
       "value",
       1},
      {Lom_HEX_ARRAY, 16, "1G", false, {}, "P:Invalid hex string", 1},
      {Lom_ASCII,
       24,
       "ABCD",
       true,
       {'A', 'B', 'C'},
       "Number of input string out of range[0,3], check the length value",
       2},
      {Lom_ASCII, 32, "AB", true, {'A', 'B', 0, 0}, "", 0},
      {Lom_ASCII, 16, "", true, {0, 0}, "", 0},
      {Lom_SYSTEMVAR,
       32,
       "Diagnostic0.Missing",
       false,
       {},
       "P:Convert data array from systemvar failed",
       1},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(std::string(TVALUETYPES_TRING[c.type]) + "/" + std::to_string(c.bits) + " '" +
                 c.text + "'");
    // Each case starts with an empty log, so a line left by an earlier case can neither satisfy
    // nor fail this one.
    ClearLines();
    TParameters p = Param(c.type, c.bits);
    // The vector is seeded with 0x99, so a passing case shows that the call replaces the contents;
    // an appended result would still start with the sentinel.
    Bytes bytes{0x99};
    EXPECT_EQ(p.ParcerDataArray(c.text, true, bytes), c.ok);
    if (c.ok) {
      // Bytes come least significant first for every type. UInt 16 "0x1234" gives 34 12, and
      // "$ABCDEF" at 24 bits gives EF CD AB, so both "0x" and "$" mark hex text.
      EXPECT_EQ(bytes, c.bytes);
    }
    // A row at level 2 still succeeds: UInt at 40 bits is cut to 32 and gives four bytes, and 12
    // bits is cut to 8 and gives one.
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log, c.level)) << "last line: " << LastLine();
    } else {
      // With no expected line, every captured line must be above level 2, so neither a level-1 nor
      // a level-2 line may appear.
      for (const auto& [t, l] : Lines()) EXPECT_GT(l, 2) << t;
    }
    // Only checking gives the same verdict and produces nothing.
    TParameters check = Param(c.type, c.bits);
    Bytes none;
    EXPECT_EQ(check.ParcerDataArray(c.text, false, none), c.ok);
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(Parameters, NormalisationChangesTheStoredBitLength) {
  TParameters p = Param(Lom_UINT, 40);
  Bytes b;
  ASSERT_TRUE(p.ParcerDataArray("1", true, b));
  // The record keeps the normalised length: 40 bits of a UInt is over the 32-bit limit, so 32 is
  // written back into FBitLength.
  EXPECT_EQ(p.FBitLength, 32);
  int32_t len = 12;
  // ValidLengthValue changes len in place. For a hex array, 12 bits is not a multiple of 8 and
  // becomes 8.
  ValidLengthValue(len, Lom_HEX_ARRAY, "");
  EXPECT_EQ(len, 8);
  len = 64;
  // A Single is held at 32 bits, so 64 is replaced rather than kept.
  ValidLengthValue(len, Lom_SINGLE, "");
  EXPECT_EQ(len, 32);
  // A system variable's unit decides the granularity: 40 bits of an Int32 variable is 32.
  InternalRegSystemVar("I", "Diagnostic0", "", "", svtInt32, false, 0, 0);
  len = 40;
  // The third argument names the variable as category.name, the same form a Lom_SYSTEMVAR
  // parameter holds as its value.
  ValidLengthValue(len, Lom_SYSTEMVAR, "Diagnostic0.I");
  EXPECT_EQ(len, 32);
  EXPECT_TRUE(Logged("Length should multiple of [32]", LVL_WARNING));
}

// A decoding row: type, bit length, byte order, the bytes as received, and the text they must
// show.
struct DecodeCase {
  TVALUETYPE type;
  int32_t bits;
  TBYTEORDER order;
  Bytes wire;
  std::string text;
};

TEST_F(Parameters, BytesToTextTable) {
  const DecodeCase cases[] = {
      {Lom_UINT, 32, T_Motorola, {0x12, 0x34, 0x56, 0x78}, "305419896"},
      {Lom_UINT, 32, T_Intel, {0x78, 0x56, 0x34, 0x12}, "305419896"},
      {Lom_UINT, 8, T_Intel, {0xFF}, "255"},
      {Lom_INT, 8, T_Intel, {0xFF}, "255"},  // one byte shows unsigned
      {Lom_INT, 16, T_Motorola, {0xFF, 0xFE}, "-2"},
      {Lom_INT, 24, T_Intel, {0xFF, 0xFF, 0xFF}, "-1"},
      {Lom_INT, 24, T_Intel, {0xFF, 0xFF, 0x7F}, "8388607"},
      {Lom_INT, 32, T_Intel, {0x00, 0x00, 0x00, 0x80}, "-2147483648"},
      {Lom_SINGLE, 32, T_Intel, {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
      {Lom_DOUBLE, 64, T_Motorola, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, "0.1"},
      {Lom_HEX_ARRAY, 16, T_Motorola, {0x12, 0x34}, "34 12 "},  // the working copy order
      {Lom_HEX_ARRAY, 16, T_Intel, {0xAB, 0x01}, "ab 01 "},
      {Lom_ASCII, 32, T_Intel, {'O', 'K', 0, 'x'}, "OK"},
  };
  // Motorola reads 12 34 56 78 most significant first as 0x12345678 = 305419896, while Intel gives
  // the same value from the reversed bytes 78 56 34 12.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(TVALUETYPES_TRING[c.type]) + "/" + std::to_string(c.bits));
    TParameters p = Param(c.type, c.bits, c.order);
    std::string text;
    // length starts at -1 so the check below shows that the call writes it.
    int32_t length = -1;
    // Both the return value and length equal the bytes consumed, here every byte given. For signed
    // 24 bits the sign comes from bit 23: FF FF FF is -1, and FF FF 7F is 2^23 - 1 = 8388607.
    // ASCII stops at the first zero byte, so the 'x' after it is not shown.
    EXPECT_EQ(p.ParcerDataString(c.wire.data(), static_cast<int32_t>(c.wire.size()), text, length),
              static_cast<int32_t>(c.wire.size()));
    EXPECT_EQ(length, static_cast<int32_t>(c.wire.size()));
    EXPECT_EQ(text, c.text);
  }
  // Too few bytes: nothing is read beyond them.
  TParameters p = Param(Lom_UINT, 32);
  const uint8_t two[] = {1, 2};
  std::string text = "old";
  int32_t length = -1;
  // A 32-bit UInt needs four bytes. With two the call returns 0 and empties the text rather than
  // leaving "old" in it.
  EXPECT_EQ(p.ParcerDataString(two, 2, text, length), 0);
  EXPECT_EQ(text, "");
}

TEST_F(Parameters, EveryTypeRoundTripsInBothByteOrders) {
  struct Case {
    TVALUETYPE type;
    int32_t bits;
    std::string text;
    std::string shown;  // when decoding does not show the typed text
  };
  const Case cases[] = {
      {Lom_UINT, 8, "0", ""},           {Lom_UINT, 16, "65535", ""},
      {Lom_UINT, 32, "4294967295", ""}, {Lom_INT, 16, "-32768", ""},
      {Lom_INT, 32, "2147483647", ""},  {Lom_INT, 24, "-8388608", ""},
      {Lom_SINGLE, 32, "-0.25", ""},    {Lom_DOUBLE, 64, "3.141592653589793", ""},
      {Lom_ASCII, 40, "FENNI", ""},     {Lom_HEX_ARRAY, 24, "0A0B0C", ""},
  };
  for (TBYTEORDER order : {T_Intel, T_Motorola}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(TVALUETYPES_TRING[c.type]) + " " + c.text + " order " +
                   std::to_string(order));
      TParameters p = Param(c.type, c.bits, order);
      Bytes wire;
      // Encoding gives least significant first in both orders; only the service reverses for
      // Motorola.
      ASSERT_TRUE(p.ParcerDataArray(c.text, true, wire));
      if (order == T_Motorola) std::reverse(wire.begin(), wire.end());  // as the service does
      std::string text;
      int32_t length = 0;
      p.ParcerDataString(wire.data(), static_cast<int32_t>(wire.size()), text, length);
      // "0A0B0C" is encoded as 0C 0B 0A. Intel decodes those bytes as received; for Motorola the
      // line above reverses them to 0A 0B 0C and the decoder shows them reversed again, so both
      // orders give "0c 0b 0a ".
      if (c.type == Lom_HEX_ARRAY) {
        // Shown least significant first: 0A0B0C was sent as a number.
        EXPECT_EQ(text, "0c 0b 0a ");
      } else {
        // Every other type must show exactly the text typed, so these values survive encoding and
        // decoding unchanged in either order.
        EXPECT_EQ(text, c.text);
      }
    }
  }
}

TEST_F(Parameters, SystemVariableParameter) {
  // The variable holds two bytes while the parameter below asks for 32 bits.
  auto v = InternalRegSystemVar("Opt", "Diagnostic0", "", "", svtUInt8Array, false, 0, 0);
  v->SetUInt8Array({1, 2});
  TParameters p = Param(Lom_SYSTEMVAR, 32);
  p.FDefaultValue = "Diagnostic0.Opt";
  Bytes b;
  // The parameter's value names the variable as category.name, and encoding takes the variable's
  // bytes rather than parsing the text.
  ASSERT_TRUE(p.ParcerDataArray(p.FDefaultValue, true, b));
  EXPECT_EQ(b, (Bytes{1, 2, 0, 0})) << "zero-padded to the parameter's length";
  EXPECT_TRUE(Logged("P:Length of systemvar is not equal to the definition", LVL_WARNING));

  const uint8_t received[] = {9, 8, 7, 6};
  std::string text;
  int32_t length = 0;
  // Decoding a system variable shows the received bytes as comma-separated decimals.
  p.ParcerDataString(received, 4, text, length);
  EXPECT_EQ(text, "9,8,7,6");
  EXPECT_EQ(v->GetUInt8Array(), (Bytes{1, 2})) << "not written without sync";
  // Only with FSyncDataToSystemVar set does decoding write the received bytes into the variable,
  // replacing its two bytes with all four.
  p.FSyncDataToSystemVar = true;
  p.ParcerDataString(received, 4, text, length);
  EXPECT_EQ(v->GetUInt8Array(), (Bytes{9, 8, 7, 6}));
}

TEST_F(Parameters, XmlStorageKeepsEveryFieldAndTheValueTable) {
  TParameters p = Param(Lom_INT, 16, T_Motorola);
  p.FName = "Temperature";
  p.FDefaultValue = "-40";
  p.FConversionID = Lom_FORMULA;
  p.FFactor = 0.1;
  p.FOffSet = -40;
  p.FDenominator = 1;
  p.FCheckValue = true;
  p.FBitMask = 0xFFFFFFFF;
  p.FValueTable = std::make_unique<TValueTable>(TValueTable{{"Low", 0, 10}, {"High", 10.5, 20}});
  TIDParameter id;
  id.FName = "DID";
  id.FDefaultValue = 0xF190;
  id.FByteNum = 2;

  pugi::xml_document doc;
  pugi::xml_node service = doc.append_child("TServiceParameter0");
  // SaveData writes the record as the element "Data" plus the index, here Data3, under the given
  // node.
  p.SaveData(service, 3);
  id.SaveData(service, 0);
  p.SaveData(service, 3);  // saving again updates the same element
  // Exactly one Data3 child must remain after the second save.
  EXPECT_EQ(std::distance(service.children("Data3").begin(), service.children("Data3").end()), 1);

  // q starts from a default record, so every field checked below must come from the XML.
  TParameters q;
  ASSERT_TRUE(q.LoadData(service, 3));
  EXPECT_EQ(q.FName, "Temperature");
  EXPECT_EQ(q.FByteOrder, T_Motorola);
  EXPECT_EQ(q.FDefaultValue, "-40");
  EXPECT_EQ(q.FDataType, "Int");
  EXPECT_EQ(q.FBitLength, 16);
  EXPECT_EQ(q.FBitMask, 0xFFFFFFFFu);
  EXPECT_TRUE(q.FCheckValue);
  EXPECT_EQ(q.FFactor, 0.1);
  // The conversion text is built from factor, offset and denominator, giving Phy=(Row*0.1+-40)/1
  // with the negative offset written after a plus.
  EXPECT_EQ(q.FConversionMethodString(), "Phy=(Row*0.1+-40)/1");
  ASSERT_NE(q.FValueTable, nullptr);
  ASSERT_EQ(q.FValueTable->size(), 2u);
  EXPECT_EQ((*q.FValueTable)[1].FName, "High");
  EXPECT_EQ((*q.FValueTable)[1].FLower, 10.5);
  TIDParameter id2;
  ASSERT_TRUE(id2.LoadData(service, 0));
  EXPECT_EQ(id2.FDefaultValue, 0xF190);
  // There is no element for index 7, so loading reports failure.
  EXPECT_FALSE(id2.LoadData(service, 7));

  // Absent attributes: "00" and "UINT" (read as UInt), no value table.
  service.append_child("Data9");
  // r starts as a 24-bit ASCII record so the test can see which fields an empty element resets and
  // which it leaves.
  TParameters r = Param(Lom_ASCII, 24);
  ASSERT_TRUE(r.LoadData(service, 9));
  EXPECT_EQ(r.FDefaultValue, "00");
  // The missing data type reads as the text "UINT", and FDataTypeIndex still resolves that text to
  // Lom_UINT.
  EXPECT_EQ(r.FDataType, "UINT");
  EXPECT_EQ(r.FDataTypeIndex(), Lom_UINT);
  EXPECT_EQ(r.FBitLength, 24) << "an absent attribute keeps the default";
  EXPECT_EQ(r.FValueTable, nullptr);

  // A copy owns its own table.
  TParameters copy = q;
  // Clearing the copy's table must leave q's two rows in place.
  copy.FValueTable->clear();
  EXPECT_EQ(q.FValueTable->size(), 2u);
}

TEST_F(Parameters, IniStorageOfAllFourRecords) {
  // The file is only written to and read back through ToText and LoadFromText in this test.
  lomhost::IniFile ini("mem.ini");
  TParameters p = Param(Lom_HEX_ARRAY, 32, T_Motorola);
  p.FDefaultValue = "01 02";
  p.FValueTable = std::make_unique<TValueTable>(TValueTable{{"On", 1, 1}});
  p.SaveIni(ini, "Svc_ReqPara0");
  TIDParameter id;
  id.FName = "Sub";
  id.FIsSubFunction = true;
  id.FDefaultValue = 3;
  id.FByteNum = 1;
  id.SaveIni(ini, "Svc_IDPara0");

  T_Service_Para s;
  // The index 2 given here matches the Diagnostic2 category whose seed-and-key variable freeData
  // removes at the end.
  s.iniData(2);
  s.FP2Timeout = 150;
  s.FSeedAndKeyDll = "SeedKey.so";
  // The source spans several lines; the load check below requires it to come back unchanged
  // through one INI key.
  s.FUserSeedAndKeySource = "int key(int s)\n{\n  return ~s;\n}\n";
  s.FEnableActivateRouting = false;
  s.SaveIni(ini, "ServicePara");
  T_TP_Para tp;
  tp.FRequestID = 0x18DA10F1;
  tp.FRequestIDType = "Extended";
  tp.FNAD = 0x34;
  tp.FEthResponseID = 0x1001;
  tp.SaveIni(ini, "TPPara_CAN");

  lomhost::IniFile back("mem.ini");
  // A second file is filled from the first file's text, so only what SaveIni serialised can be
  // read back.
  back.LoadFromText(ini.ToText());
  TParameters p2;
  p2.LoadIni(back, "Svc_ReqPara0");
  EXPECT_EQ(p2.FDefaultValue, "01 02");
  EXPECT_EQ(p2.FBitLength, 32);
  EXPECT_EQ(p2.FByteOrder, T_Motorola);
  ASSERT_NE(p2.FValueTable, nullptr);
  EXPECT_EQ((*p2.FValueTable)[0].FName, "On");
  TIDParameter id2;
  id2.LoadIni(back, "Svc_IDPara0");
  EXPECT_TRUE(id2.FIsSubFunction);
  EXPECT_EQ(id2.FDefaultValue, 3);

  T_Service_Para s2;
  // LoadIni takes the form index as its own argument and stores it in FFormIndex.
  s2.LoadIni(back, "ServicePara", 2);
  EXPECT_EQ(s2.FP2Timeout, 150);
  EXPECT_EQ(s2.FSeedAndKeyDll, "SeedKey.so");
  EXPECT_EQ(s2.FUserSeedAndKeySource, s.FUserSeedAndKeySource) << "multi-line text survives";
  EXPECT_FALSE(s2.FEnableActivateRouting);
  EXPECT_EQ(s2.FFormIndex, 2);
  T_TP_Para tp2;
  tp2.LoadIni(back, "TPPara_CAN", 2);
  EXPECT_EQ(tp2.FRequestID, 0x18DA10F1);
  // "Extended" maps to bus id type 1, while "Standard" maps to 0 in the lookup test.
  EXPECT_EQ(GetBusIDType(tp2.FRequestIDType), 1);
  EXPECT_EQ(tp2.FNAD, 0x34);
  EXPECT_EQ(tp2.FEthResponseID, 0x1001);

  // Empty sections give the documented defaults; an address type above 1 reads as 1.
  lomhost::IniFile empty("e.ini");
  // The section has one key, so every other value checked below comes from LoadIni's defaults; the
  // address type 5 is read as 1.
  empty.LoadFromText("[ServicePara]\nFTesterPresentAddressType=5\n");
  T_Service_Para d;
  d.LoadIni(empty, "ServicePara", 0);
  EXPECT_EQ(d.FTesterPresentAddressType, 1);
  EXPECT_EQ(d.FS3ClientTime, 3000);
  EXPECT_EQ(d.FP2Timeout, 300);
  EXPECT_EQ(d.FP2Extended, 5000);
  EXPECT_EQ(d.FUserSeedAndKeyFunctionType, 1);
  EXPECT_TRUE(d.FEnableActivateRouting);
  EXPECT_EQ(d.FActivateRoutingTime, 500);
  T_TP_Para t;
  t.LoadIni(empty, "TPPara_CAN", 0);
  EXPECT_EQ(t.FResponseID, 1);
  EXPECT_EQ(t.FFunctionID, 2);
  EXPECT_EQ(t.FFilledByte, 0xAA);
  EXPECT_EQ(t.FFCDelay, 10);
  EXPECT_EQ(t.FFDMaxDLC, 15);
  EXPECT_EQ(t.FMaxLength, 0xFFF);
  EXPECT_EQ(t.FDUTPort, 13400);
  EXPECT_EQ(t.FTesterPort, 61795);
  EXPECT_EQ(t.FEthRequestID, 0x0E80);
  EXPECT_EQ(t.FEthFunctionalRequestID, 0x0042);
  TParameters e;
  // A section that does not exist gives the record defaults: "00", "UINT" and a mask of 255.
  e.LoadIni(empty, "Missing");
  EXPECT_EQ(e.FDefaultValue, "00");
  EXPECT_EQ(e.FDataType, "UINT");
  EXPECT_EQ(e.FBitMask, 255u);

  // freeData removes the module's seed-and-key variable.
  InternalRegSystemVar("SeedAndKeyDll", "Diagnostic2", "", "Diagnostic", svtString, false, 0, 0);
  // freeData must also leave seedKeyLock null.
  s.freeData();
  EXPECT_EQ(InternalGetSystemVar("SeedAndKeyDll", "Diagnostic2", false), nullptr);
  EXPECT_EQ(s.seedKeyLock, nullptr);
}

TEST_F(Parameters, LookupsOfTypeAndConversionTexts) {
  EXPECT_EQ(GetDataTypeIndex("Hex Array"), Lom_HEX_ARRAY);
  // The lookup is case-sensitive; text with no exact match gives 0.
  EXPECT_EQ(GetDataTypeIndex("hex array"), 0) << "exact match";
  EXPECT_EQ(GetConversionIndex("Value_Table"), Lom_VALUE_TABLE);
  EXPECT_EQ(GetConversionIndex("?"), 0);
  EXPECT_EQ(GetBusIDType("Standard"), 0);
  // A name that matches nothing gives start bit 0.
  EXPECT_EQ(Get_DataStartBit("x", 5), 0);
  TParameters p;
  // iniData names the record "para" plus its index, here para4, and gives it the type's default
  // length.
  p.iniData(4, 9, T_Intel, 0);
  EXPECT_EQ(p.FName, "para4");
  EXPECT_EQ(p.FBitLength, 8);
  p.iniData(1, Lom_DOUBLE, T_Intel, 0);
  EXPECT_EQ(p.FBitLength, 64);
  // With no conversion set, the text is the identity Phy=Row.
  EXPECT_EQ(p.FConversionMethodString(), "Phy=Row");
}

}  // namespace
