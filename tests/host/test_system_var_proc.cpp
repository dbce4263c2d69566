// System variable <-> bytes for every type.
#include <cstring>

#include "host/DiagnosticUtils.h"
#include "host/SystemVarProc.h"
#include "support/HostFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Make registers a variable under "Diagnostic0", so every variable is reached as "Diagnostic0."
// followed by its name.
class SystemVarProc : public testsupport::HostFixture {
 protected:
  std::shared_ptr<TSystemVar> Make(const std::string& AName, TLIBSystemVarType AType) {
    return InternalRegSystemVar(AName, "Diagnostic0", "", "Diagnostic", AType, false, 0, 0);
  }
};

// minBits is the expected element width, editable says whether the data size may change, and bytes
// is the expected little-endian content.
struct TypeCase {
  TLIBSystemVarType type;
  std::string value;  // set as text first
  int32_t minBits;
  bool editable;
  Bytes bytes;  // GetSystemVarDataArray
};

TEST_F(SystemVarProc, EveryTypeRoundTripsBytesUnchanged) {
  // The double's bytes are copied from memory, so the expectation follows the host's own layout of
  // -1.25.
  double d = -1.25;
  Bytes dbytes(8);
  std::memcpy(dbytes.data(), &d, 8);
  // Scalars give their full width, for example -2 as Int32 gives FE FF FF FF and 305419896
  // (0x12345678) gives 78 56 34 12. Arrays and strings give one element per item and are editable;
  // the empty array gives no bytes.
  const TypeCase cases[] = {
      {svtInt32, "-2", 32, false, {0xFE, 0xFF, 0xFF, 0xFF}},
      {svtUInt32, "305419896", 32, false, {0x78, 0x56, 0x34, 0x12}},
      {svtInt64, "-1", 64, false, Bytes(8, 0xFF)},
      {svtUInt64, "0x0102030405060708", 64, false, {8, 7, 6, 5, 4, 3, 2, 1}},
      {svtDouble, "-1.25", 64, false, dbytes},
      {svtUInt8Array, "1,2,3", 8, true, {1, 2, 3}},
      {svtInt32Array, "1,-1", 32, true, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {svtInt64Array, "2", 64, true, {2, 0, 0, 0, 0, 0, 0, 0}},
      {svtDoubleArray, "-1.25", 64, true, dbytes},
      {svtString, "AB", 8, true, {'A', 'B'}},
      {svtUInt8Array, "", 8, true, {}},
  };
  int n = 0;
  for (const TypeCase& c : cases) {
    // Numbered names keep every case on its own variable.
    const std::string name = "V" + std::to_string(n++);
    SCOPED_TRACE(name + " " + SystemVarTypeName(c.type));
    auto v = Make(name, c.type);
    ASSERT_TRUE(v->SetValueText(c.value, nullptr));
    const std::string complete = "Diagnostic0." + name;
    // The value text after setting is the reference that the byte and text reads, and the write
    // back, must reproduce.
    const std::string before = v->ValueText();

    int32_t bits = 0, size = 0;
    EXPECT_TRUE(GetSystemVarMinBitSize(complete, bits));
    EXPECT_EQ(bits, c.minBits);
    EXPECT_EQ(SystemVarSizeIsEditable(complete), c.editable);
    EXPECT_TRUE(GetSystemVarDataSize(complete, size));
    EXPECT_EQ(size, static_cast<int32_t>(c.bytes.size()));
    Bytes bytes;
    ASSERT_TRUE(GetSystemVarDataArray(complete, bytes));
    EXPECT_EQ(bytes, c.bytes);
    std::string text;
    EXPECT_TRUE(GetSystemVarDataString(complete, text));
    EXPECT_EQ(text, before);

    // Back into the variable: nothing changes.
    ASSERT_TRUE(SetDataArrayToSystemVar(complete, bytes.data(), static_cast<int32_t>(bytes.size()),
                                        true, text));
    // Writing the same bytes back with apply must yield the same text and leave the variable as it
    // was.
    EXPECT_EQ(text, before);
    EXPECT_EQ(v->ValueText(), before);
  }
}

TEST_F(SystemVarProc, WritingBytesByType) {
  auto i32 = Make("I", svtInt32);
  i32->SetInt(7);
  std::string text;
  const uint8_t three[] = {1, 2, 3};
  // Three bytes do not fill an Int32; the call still reports success but keeps the old value 7 and
  // returns its text.
  EXPECT_TRUE(SetDataArrayToSystemVar("Diagnostic0.I", three, 3, true, text))
      << "a wrong size succeeds";
  EXPECT_EQ(i32->GetInt(), 7) << "and leaves the value unchanged";
  EXPECT_EQ(text, "7");

  auto arr = Make("A", svtInt32Array);
  const uint8_t ten[] = {1, 0, 0, 0, 2, 0, 0, 0, 9, 9};
  // Ten bytes hold two whole Int32 elements, 1 and 2; the two bytes left over are dropped.
  EXPECT_TRUE(SetDataArrayToSystemVar("Diagnostic0.A", ten, 10, true, text));
  EXPECT_EQ(arr->GetInt32Array(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(text, "1,2");

  auto str = Make("S", svtString);
  const uint8_t withZero[] = {'A', 0, 'B', 0};
  // Zero bytes in a string come out as spaces, so A, 0, B, 0 reads "A B ".
  EXPECT_TRUE(SetDataArrayToSystemVar("Diagnostic0.S", withZero, 4, true, text));
  EXPECT_EQ(str->GetString(), "A B ");

  // Without apply only the text is produced.
  const uint8_t four[] = {0x10, 0, 0, 0};
  // With apply false, the bytes are only decoded to text: 0x10 gives "16" while the variable keeps
  // 7.
  EXPECT_TRUE(SetDataArrayToSystemVar("Diagnostic0.I", four, 4, false, text));
  EXPECT_EQ(text, "16");
  EXPECT_EQ(i32->GetInt(), 7);

  // The unknown type is added straight through the manager. Every byte call on it fails, and the
  // array read clears the caller's vector even then.
  auto unknown = TSystemVar::Create("U", "Diagnostic0", svtUnknown);
  ASSERT_TRUE(host.SystemVarManager()->AddInternalVar(unknown));
  EXPECT_FALSE(SetDataArrayToSystemVar("Diagnostic0.U", four, 4, true, text));
  int32_t size = 0;
  EXPECT_FALSE(GetSystemVarDataSize("Diagnostic0.U", size));
  Bytes bytes{1};
  EXPECT_FALSE(GetSystemVarDataArray("Diagnostic0.U", bytes));
  EXPECT_TRUE(bytes.empty());
}

TEST_F(SystemVarProc, MissingVariableIsLoggedAndFails) {
  int32_t bits = 0;
  EXPECT_FALSE(GetSystemVarMinBitSize("Diagnostic0.None", bits));
  // On failure the bit size is still set to 8, and the missing name is logged as an error.
  EXPECT_EQ(bits, 8);
  int32_t level = 0;
  EXPECT_EQ(LastLine(&level), "Diagnostic0.None not existing");
  EXPECT_EQ(level, LVL_ERROR);
  std::string text;
  EXPECT_FALSE(SetDataArrayToSystemVar("Diagnostic0.None", nullptr, 0, true, text));
  EXPECT_FALSE(SystemVarSizeIsEditable("Diagnostic0.None"));
}

}  // namespace
