// Coded types, computation methods and simple data object properties of the
// diagnostic database: how one value is laid out in bytes (coded type), how
// its coded value maps to what a user reads (computation method), and the
// conversions text <-> double <-> bytes built on them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/TextNumbers.h"

class TDBJson;

enum : uint8_t {
  STANDARD_LENGTH_TYPE = 0,
  MIN_MAX_LENGTH_TYPE = 1,
  PARAM_LENGTH_INFO_TYPE = 2,
  LEADING_LENGTH_INFO_TYPE = 3,
};

enum EBaseDataType : int32_t {
  A_INT32 = 0,
  A_UINT32 = 1,
  A_FLOAT32 = 2,
  A_FLOAT64 = 3,
  A_ASCIISTRING = 4,
  A_UTF8STRING = 5,
  A_UNICODE2STRING = 6,
  A_BYTEFILED = 7,
};

enum FENCODING : int32_t {
  BCD_P = 0,
  BCD_UP = 1,
  n1C = 2,
  n2C = 3,
  SM = 4,
  UTF_8 = 5,
  UCS_2 = 6,
  ISO_8859_1 = 7,
  ISO_8859_2 = 8,
  WINDOWS_1252 = 9,
  NONE = 10,
};

enum EPHYSICAL_DATA_TYPE : int32_t {
  A_INT32_1 = 0,
  A_UINT32_1 = 1,
  A_FLOAT32_1 = 2,
  A_FLOAT64_1 = 3,
  A_UNICODE2STRING_1 = 4,
  A_BYTEFIELD_1 = 5,
};

enum TCompType : int32_t {
  IDENTICAL = 0,
  LINEAR = 1,
  SCALE_LINEAR = 2,
  TEXT_TABLE = 3,
  COMPU_CODE = 4,
  TAB_INTP = 5,
  RAT_FUNC = 6,
  SCALE_RAT_FUNC = 7,
};
extern const char* const TCompTypeString[8];
// Name of a category, "Unknown" outside the enumeration.
std::string CompTypeName(int32_t ACategory);

// ODX reference (ODXLINK): document, its kind, and the target's FID.
enum EDocTypes : int32_t {
  FLASH = 0,
  CONTAINER = 1,
  LAYER = 2,
  MULTIPLE_ECU_JOB_SPEC = 3,
  COMPARAM_SPEC = 4,
  VEHICLE_INFO_SPEC = 5,
  COMPARAM_SUBSET = 6,
  ECU_CONFIG = 7,
  FUNCTION_DICTIONARY_SPEC = 8,
};

struct TDocRefDef {
  std::string FDocRef;
  EDocTypes FDocType = FLASH;
  std::string FIdRef;
  void LoadData(const TDBJson& AJson);
};

struct TDiagDataRange {
  double FLowValue = 0;
  double FHighValue = 0;
};

// Default text of a floating-point value: up to 15 significant digits, no
// trailing zeros ("20", "0.5", "1E-5").
std::string FloatToText(double AValue);
// Parses a whole (trimmed) floating-point text.
bool TextToFloat(const std::string& AText, double& AValue);
// Parses a whole (trimmed) integer text: decimal, or hex with "0x" or "$".
bool TextToInt64(const std::string& AText, int64_t& AValue);

// The text without blanks, tabs and line breaks at either end (as TrimText,
// without a copy).
inline std::string_view TrimBlanks(std::string_view AText) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = AText.size();
  while (b < e && blank(AText[b])) ++b;
  while (e > b && blank(AText[e - 1])) --e;
  return AText.substr(b, e - b);
}

// Equality of two short texts (names, value keys) without a library call:
// eight bytes at a time, the last eight overlapping.
inline bool SameText(std::string_view A, std::string_view B) {
  const size_t n = A.size();
  if (B.size() != n) return false;
  const char* a = A.data();
  const char* b = B.data();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  uint64_t x = 0, y = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

// Bit copier of the coded types: fields of at most 8 bits at any bit position
// (bit 0 = least significant bit of the first byte), longer fields as whole
// bytes from bit position 0, least significant byte first (Intel) or last
// (Motorola). False (after logging "SetSignalRawBuffer_Diag Error") for a
// longer field that is not whole bytes or not at bit 0, or that does not fit.
bool WriteRawBits(uint8_t* ADest, uint32_t ASize, uint32_t ABitPos, uint32_t ABitLength,
                  bool AMotorola, uint64_t AValue);
bool ReadRawBits(const uint8_t* AData, uint32_t ASize, uint32_t ABitPos, uint32_t ABitLength,
                 bool AMotorola, uint64_t& AValue);
// The cases of one byte or less inside one byte, and of whole bytes from
// bit 0, inline; everything else through the functions above.
inline bool WriteBits(uint8_t* ADest, uint32_t ASize, uint32_t ABitPos, uint32_t ABitLength,
                      bool AMotorola, uint64_t AValue) {
  if (ABitLength <= 8 && (ABitPos & 7) + ABitLength <= 8 && (ABitPos >> 3) < ASize) {
    const uint8_t m = static_cast<uint8_t>(((1u << ABitLength) - 1) << (ABitPos & 7));
    uint8_t& d = ADest[ABitPos >> 3];
    d = static_cast<uint8_t>((d & ~m) | ((static_cast<uint32_t>(AValue) << (ABitPos & 7)) & m));
    return true;
  }
  if (ABitPos == 0 && ABitLength % 8 == 0 && ABitLength <= 64 && ABitLength / 8 <= ASize) {
    const uint32_t n = ABitLength / 8;
    for (uint32_t i = 0; i < n; ++i)
      ADest[AMotorola ? n - 1 - i : i] = static_cast<uint8_t>(AValue >> (8 * i));
    return true;
  }
  return WriteRawBits(ADest, ASize, ABitPos, ABitLength, AMotorola, AValue);
}
inline bool ReadBits(const uint8_t* AData, uint32_t ASize, uint32_t ABitPos, uint32_t ABitLength,
                     bool AMotorola, uint64_t& AValue) {
  if (ABitLength <= 8 && (ABitPos & 7) + ABitLength <= 8 && (ABitPos >> 3) < ASize) {
    AValue = (AData[ABitPos >> 3] >> (ABitPos & 7)) & ((1u << ABitLength) - 1);
    return true;
  }
  if (ABitPos == 0 && ABitLength % 8 == 0 && ABitLength <= 64 && ABitLength / 8 <= ASize) {
    const uint32_t n = ABitLength / 8;
    AValue = 0;
    for (uint32_t i = 0; i < n; ++i)
      AValue |= static_cast<uint64_t>(AData[AMotorola ? n - 1 - i : i]) << (8 * i);
    return true;
  }
  return ReadRawBits(AData, ASize, ABitPos, ABitLength, AMotorola, AValue);
}

class TDiagCodedType {
 public:
  uint8_t FXSIType = STANDARD_LENGTH_TYPE;
  FENCODING FBaseTypeEncoding = NONE;  // the base type's default encoding
  bool FIsMotorola = false;
  EBaseDataType FBaseDataType = A_INT32;
  std::string FBitMask;
  uint32_t FBitLength = 0;
  uint32_t FMaxLength = 0;
  uint32_t FMinLength = 0;
  TDocRefDef FLengthKeyRef;
  bool FIsLengthRef = false;

  void LoadData(const TDBJson& AJson);

  TDiagDataRange GetDataRange() const;
  double CheckDoubleDataValid(double AValue) const;
  bool CheckStringDataValid(const std::string& AText, std::string& ANormalised);
  uint32_t GetRealBitLength(bool AFromText, const std::string& AText, uint32_t ABytes);
  std::string GetDefaultStringValue() const;
  bool ConvertStringToDouble(const std::string& AText, double& AValue) const;
  bool ConvertStringToDataArray(const std::string& AText, uint8_t* ADest, uint32_t ASize,
                                uint32_t ABitPos) const;
  bool ConvertDoubleToDataArray(double AValue, uint8_t* ADest, uint32_t ASize,
                                uint32_t ABitPos) const;
  bool ConvertDataArrayToDouble(double& AValue, const uint8_t* AData, uint32_t ASize,
                                uint32_t ABitPos) const;
  bool ConvertDataArrayToSignalString(std::string& AText, const uint8_t* AData, uint32_t ASize,
                                      uint32_t ABitPos) const;

  // Bits a value occupies without changing this record: the fixed width, the
  // width of the text's value (variable kinds), or for AData the width found
  // in the data (leading length prefix, or all of ASize for min-max).
  bool ValueBitLength(const std::string* AText, const uint8_t* AData, uint32_t ASize,
                      uint32_t ABitPos, uint32_t& ABits) const {
    ABits = FBitLength;
    return IsFixedKind() || VariableBitLength(AText, AData, ASize, ABitPos, ABits);
  }
  // A fixed-width integer field of 1 to 64 bits: its value is coded into, and
  // read from, exactly its field bits, and those bits alone decide its text.
  bool IsPlainIntegerField() const {
    return FXSIType == STANDARD_LENGTH_TYPE &&
           (FBaseDataType == A_INT32 || FBaseDataType == A_UINT32) && FBitLength >= 1 &&
           FBitLength <= 64;
  }

 private:
  bool IsFixedKind() const {
    return FXSIType == STANDARD_LENGTH_TYPE || FXSIType == PARAM_LENGTH_INFO_TYPE;
  }
  bool VariableBitLength(const std::string* AText, const uint8_t* AData, uint32_t ASize,
                         uint32_t ABitPos, uint32_t& ABits) const;
  FENCODING IntEncoding() const {
    if (FBaseDataType == A_INT32)
      return FBaseTypeEncoding == n1C || FBaseTypeEncoding == SM ? FBaseTypeEncoding : n2C;
    if (FBaseDataType == A_UINT32 || FBaseDataType == A_BYTEFILED)
      return FBaseTypeEncoding == BCD_P || FBaseTypeEncoding == BCD_UP ? FBaseTypeEncoding : NONE;
    return NONE;
  }
  // True for the fixed-width kinds; logs why a number cannot be coded otherwise.
  bool NumericFixedKind() const;
  // A 32-bit integer text of the base type inside the range (logs the failure).
  bool ParseCheckedInteger(const std::string& AText, int64_t& AValue) const;
  bool EncodeInteger(int64_t AValue, uint64_t& ARaw) const;
  bool DecodeInteger(uint64_t ARaw, int64_t& AValue) const;
  bool TextToBytes(const std::string& AText, std::vector<uint8_t>& ABytes) const;
  std::string BytesToText(const uint8_t* AData, uint32_t ACount) const;
  bool CheckVarLength(uint32_t ACount, const char* AWhat) const;
  bool WriteLeading(const std::string& AText, uint8_t* ADest, uint32_t ASize,
                    uint32_t ABitPos) const;
  bool ReadLeading(const uint8_t* AData, uint32_t ASize, uint32_t ABitPos, uint32_t& APrefixBytes,
                   uint32_t& ACount) const;
};

struct TCompuScale {
  double FLowerLimit = 0;
  double FUpperLimit = 0;
  std::string FCompuConst;
  double FFactor = 0;
  double FOffset = 0;
  double FDenominator = 0;
  void LoadData(const TDBJson& AJson);
};

class TCompuMethod {
 public:
  TCompType FCategory = IDENTICAL;
  std::vector<TCompuScale> FCompuInternlToPhys;

  void LoadData(const TDBJson& AJson);
  bool isValid() const;
  bool ConvertToPhyValue(double ACoded, double& APhys) const;
  bool GetFloatString(std::string& AText, double ACoded) const;
  bool GetFloatValue(const std::string& AText, double& ACoded) const;
  bool GetTextTableString(std::string& AText, double ACoded) const;
  bool GetTextTableValue(const std::string& AText, double& ACoded) const;
  // GetTextTableValue of the text without blanks at either end.
  bool GetTrimmedTextTableValue(std::string_view AText, double& ACoded) const;
  // Physical -> coded of the first scale (linear methods).
  bool ConvertToCodedValue(double APhys, double& ACoded) const;
};

struct TPhysicalType {
  EPHYSICAL_DATA_TYPE FBaseDataType = A_INT32_1;
  std::string FDisplayRadix;
  void LoadData(const TDBJson& AJson);
};

struct TInternalConstr {
  double FLowerLimit = 0;
  double FUpperLimit = 0;
  void LoadData(const TDBJson& AJson);
};

struct TUnitSpec {
  std::string FID, FShortName, FLongName, FDisplayName;
  void LoadData(const TDBJson& AJson);
};

struct TUnitSpecs {
  std::vector<TUnitSpec> FUnitSpecList;
  void LoadData(const TDBJson& AJson);
};

class TDataObjectProp {
 public:
  std::string FID, FShortName, FLongName, FDesc;
  TCompuMethod FCompMethod;
  TDiagCodedType FDiagCodedType;
  TPhysicalType FPhysicalType;
  TInternalConstr FInternalConstr;
  std::string FUnitRef;                 // FID of the unit of the physical value, if any
  const TUnitSpec* FRealUnit = nullptr;  // runtime: the unit found for FUnitRef

  void LoadData(const TDBJson& AJson);
  // The unit's display name ("" without a unit).
  const std::string& UnitText() const;
  bool GetSignalString(std::string& AText, const uint8_t* AData, uint32_t ASize,
                       uint32_t ABitPos) const;
  bool GetDataPDU(const std::string& AText, uint8_t* ADest, uint32_t ASize, uint32_t ABitPos) const;
  bool GetDataDoubleValue(const std::string& AText, double& ACoded) const;
  bool CheckDoubleDataValue(double APhys, double& ACorrected) const;
};

struct TDataObjectProps {
  std::vector<TDataObjectProp> FDataObjectPropList;
  void LoadData(const TDBJson& AJson);
};
