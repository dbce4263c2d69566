// Field tables: one description of a record's fields drives ini and XML
// storage, copying, comparing and checked edits.
#include <gtest/gtest.h>

#include <sstream>

#include "host/FieldTable.h"
#include "lomhost/services/IniFile.h"
#include "support/HostFixture.h"

namespace {

// Mode's range in the table is mOff to mAuto, so any stored value above 2 (such as 3) falls
// outside it and is refused.
enum TMode : int32_t { mOff = 0, mOn = 1, mAuto = 2 };

struct TRecord {
  int32_t FCount = 5;
  uint8_t FByte = 0xAA;
  uint16_t FWord = 0x1234;
  TMode FMode = mOn;
  bool FFlag = true;
  std::string FName = "name";
  std::string FList = "1,2";
};

// The table is built once as a function-local static. The order of its entries is the order of
// keys in ini output. Count has an explicit range of 1 to 100 and a refusal text. Byte and Word
// get no range, and the tests expect their type's range instead (Byte refuses 256 as outside [0,
// 255]).
const TFieldTable<TRecord>& Table() {
  using R = TRecord;
  static const TFieldTable<R> table({
      FieldInt("Count", &R::FCount, 5, 1, 100, "Count is invalid"),
      FieldInt("Byte", &R::FByte, 0xAA),
      FieldInt("Word", &R::FWord, 0x1234),
      FieldInt("Mode", &R::FMode, mOn, mOff, mAuto),
      FieldBool("Flag", &R::FFlag, true),
      FieldText("Name", &R::FName, "name"),
      // Only digits and commas.
      FieldTextFn<R>(
          "List", "1,2", [](const R& r) { return r.FList; },
          [](R& r, const std::string& v) {
            // The setter returns an empty string to accept and a cause to refuse. The assignment
            // comes only after the check, so a refused value leaves FList as it was.
            if (v.find_first_not_of("0123456789,") != std::string::npos) {
              return std::string("is not a list");
            }
            r.FList = v;
            return std::string();
          }),
  });
  return table;
}

TRecord Changed() {
  TRecord r;
  r.FCount = 42;
  r.FByte = 7;
  r.FWord = 0xFFFF;
  r.FMode = mAuto;
  r.FFlag = false;
  r.FName = "other";
  r.FList = "3";
  return r;
}

class FieldTableTest : public testsupport::HostFixture {};

TEST_F(FieldTableTest, IniStorageKeepsTheTableOrderAndReadsBack) {
  lomhost::IniFile ini("t.ini");
  const TRecord a = Changed();
  Table().SaveIni(a, ini, "S");
  EXPECT_EQ(ini.ToText(),
            "[S]\nCount=42\nByte=7\nWord=65535\nMode=2\nFlag=0\nName=other\nList=3\n");
  TRecord b;
  Table().LoadIni(b, ini, "S");
  // On failure, the names of the differing fields are printed.
  EXPECT_TRUE(Table().Equal(a, b)) << ::testing::PrintToString(Table().Differences(a, b));
}

// Every stored value here fails somehow. Count=0 is below 1, Byte=256 is above 255, Word=x and
// Flag=maybe do not parse, Mode=3 is above mAuto, and the List setter refuses "a". Name is absent.
// LoadIni turns each of these into the field's default, not the value already held.
TEST_F(FieldTableTest, IniValuesThatDoNotFitReadAsTheDefault) {
  lomhost::IniFile ini("t.ini");
  ini.LoadFromText("[S]\nCount=0\nByte=256\nWord=x\nMode=3\nFlag=maybe\nList=a\n");
  TRecord r = Changed();
  Table().LoadIni(r, ini, "S");
  EXPECT_EQ(r.FCount, 5);
  EXPECT_EQ(r.FByte, 0xAA);
  EXPECT_EQ(r.FWord, 0x1234);
  EXPECT_EQ(r.FMode, mOn);
  EXPECT_TRUE(r.FFlag);
  EXPECT_EQ(r.FName, "name");  // absent
  EXPECT_EQ(r.FList, "1,2");
}

// SaveXml overwrites the existing Name attribute in place, then appends the other keys in table
// order, and kXmlFlagsCapital writes a boolean as "False". On load, "0x10" reads as 16 and "TRUE"
// is accepted. KeepValue leaves absent keys untouched, while UseDefault resets them.
TEST_F(FieldTableTest, XmlFlagsAndAbsentKeysFollowTheCaller) {
  pugi::xml_document doc;
  pugi::xml_node n = doc.append_child("R");
  n.append_attribute("Name") = "kept in place";
  Table().SaveXml(Changed(), n, kXmlFlagsCapital);
  std::ostringstream text;
  doc.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  EXPECT_EQ(text.str(),
            "<R Name=\"other\" Count=\"42\" Byte=\"7\" Word=\"65535\" Mode=\"2\" Flag=\"False\" "
            "List=\"3\"/>");

  pugi::xml_document part;
  pugi::xml_node p = part.append_child("R");
  p.append_attribute("Count") = "0x10";
  p.append_attribute("Flag") = "TRUE";
  TRecord keep = Changed();
  EXPECT_TRUE(Table().LoadXml(keep, p, TAbsentKey::KeepValue, nullptr));
  EXPECT_EQ(keep.FCount, 16);
  EXPECT_TRUE(keep.FFlag);
  EXPECT_EQ(keep.FName, "other");
  TRecord reset = Changed();
  EXPECT_TRUE(Table().LoadXml(reset, p, TAbsentKey::UseDefault, nullptr));
  EXPECT_EQ(reset.FName, "name");
  EXPECT_EQ(reset.FMode, mOn);
}

// Each refused value reaches the callback as key, text and cause, and LoadXml returns false. The
// refused fields keep their prior values, here the defaults, while the accepted Name is still
// stored.
TEST_F(FieldTableTest, RefusedValuesAreReportedAndLeaveTheRecord) {
  pugi::xml_document doc;
  pugi::xml_node n = doc.append_child("R");
  n.append_attribute("Count") = "101";
  n.append_attribute("Word") = "-1";
  n.append_attribute("Flag") = "yes";
  n.append_attribute("List") = "a";
  n.append_attribute("Name") = "taken";
  std::vector<std::string> refused;
  TRecord r;
  EXPECT_FALSE(Table().LoadXml(r, n, TAbsentKey::KeepValue,
                               [&](const TField<TRecord>& f, const std::string& t,
                                   const std::string& c) { refused.push_back(f.FKey + " " + t + " " + c); }));
  EXPECT_EQ(refused, (std::vector<std::string>{"Count 101 is out of range [1, 100]",
                                               "Word -1 is out of range [0, 65535]",
                                               "Flag yes is not true or false",
                                               "List a is not a list"}));
  EXPECT_TRUE(Table().Equal(r, [] {
    TRecord d;
    d.FName = "taken";
    return d;
  }()));

  // Edits: the cause, or nothing when the value was taken.
  struct Case {
    const char* key;
    const char* text;
    const char* cause;
  };
  // A cause of "" means the value was taken. " 0x20 " is trimmed and read as hex 32, while an
  // empty text and "1e3" are not numbers. A key outside the table is reported as "is not a field".
  const Case cases[] = {{"Count", "7", ""},          {"Count", " 0x20 ", ""},
                        {"Count", "", "is not a number"}, {"Count", "1e3", "is not a number"},
                        {"Byte", "256", "is out of range [0, 255]"},
                        {"Mode", "2", ""},           {"Flag", "false", ""},
                        {"Nothing", "1", "is not a field"}};
  TRecord e;
  for (const Case& c : cases) {
    EXPECT_EQ(Table().Set(e, c.key, c.text).FCause, c.cause) << c.key << " <- " << c.text;
  }
  // The value is 32 from " 0x20 ", because the two later Count edits were refused and left it
  // alone.
  EXPECT_EQ(e.FCount, 32);
  EXPECT_EQ(e.FMode, mAuto);
  EXPECT_FALSE(e.FFlag);
  // FRefusal keeps the table's own text. The causes returned by Set are the generic ones above.
  EXPECT_EQ(Table().Find("Count")->FRefusal, "Count is invalid");
}

TEST_F(FieldTableTest, CopyComparesAndCopiesAcrossTables) {
  const TRecord a = Changed();
  TRecord b;
  EXPECT_EQ(Table().Differences(a, b).size(), 7u);
  Table().Copy(a, b);
  EXPECT_TRUE(Table().Equal(a, b));
  b.FWord = 1;
  EXPECT_EQ(Table().Differences(a, b), (std::vector<std::string>{"Word"}));

  struct TOther {
    int32_t FAmount = 0;
    std::string FTitle;
  };
  const TFieldTable<TOther> other({FieldInt("Amount", &TOther::FAmount, 0),
                                   FieldText("Title", &TOther::FTitle, "")});
  TOther o;
  // Each pair names a source key and a destination key, and values move only between fields of the
  // same kind.
  CopyFieldsAcross(Table(), a, other, o, {{"Count", "Amount"}, {"Name", "Title"}});
  EXPECT_EQ(o.FAmount, 42);
  EXPECT_EQ(o.FTitle, "other");
  // A pair of different kinds is a programming error.
  EXPECT_THROW(CopyFieldsAcross(Table(), a, other, o, {{"Flag", "Amount"}}), std::logic_error);
}

}  // namespace
