/*
 * Describes how values of diagnostic services are coded in bytes, together with the service and
 * transport-protocol settings of a module. TParameters first normalises FBitLength through
 * ValidLengthValue, then converts text to bytes (ParcerDataArray) or bytes to text
 * (ParcerDataString) according to its value type. It is stored either as a DataN element of an XML
 * flow file or as an ini section; TIDParameter stores itself the same two ways. T_Service_Para and
 * T_TP_Para are stored through static field tables. T_Service_Para also keeps its seed-and-key
 * library name in step with a system variable, under a recursive lock shared with the variable's
 * change handler: iniData creates that lock, and freeData unregisters the handler and the variable
 * before dropping it.
 */
#include "services/Parameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <pugixml.hpp>

#include "host/DiagnosticUtils.h"
#include "host/FieldTable.h"
#include "host/HostServices.h"
#include "host/IniFile.h"
#include "host/SystemVarProc.h"
#include "host/TextNumbers.h"
#include "host/Ulomformatdef.h"

namespace {

std::string Lang(const std::string& AText) {
  return vLang.GetLang(AText);
}

// The n low bytes of AValue, least significant first.
void AppendLittleEndian(uint64_t AValue, int32_t ACount, std::vector<uint8_t>& ABytes) {
  // Takes ACount bytes, least significant first; e.g. AValue 0x1234 with ACount 3 appends 0x34,
  // 0x12, 0x00.
  for (int32_t i = 0; i < ACount; ++i) ABytes.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
}

// Returns -1 for any character that is not a hex digit, which the hex-array paths treat as invalid
// input.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index 3 gives element name "Data3"; save and load use the same name, so a record reads back from
// the index it was saved under.
std::string DataElementName(int32_t AIndex) {
  return "Data" + std::to_string(AIndex);
}

// Reuses an existing DataN child instead of appending a second one, so saving the same index twice
// updates a single element.
pugi::xml_node ChildFor(pugi::xml_node& AParent, int32_t AIndex) {
  const std::string name = DataElementName(AIndex);
  pugi::xml_node node = AParent.child(name.c_str());
  if (!node) node = AParent.append_child(name.c_str());
  return node;
}

// Creates the attribute only when it is absent, so a resave overwrites the old value instead of
// adding a duplicate attribute.
void SetAttr(pugi::xml_node& ANode, const char* AName, const std::string& AValue) {
  pugi::xml_attribute a = ANode.attribute(AName);
  if (!a) a = ANode.append_attribute(AName);
  a.set_value(AValue.c_str());
}

template <typename T>
void SetAttr(pugi::xml_node& ANode, const char* AName, T AValue) {
  pugi::xml_attribute a = ANode.attribute(AName);
  if (!a) a = ANode.append_attribute(AName);
  // Doubles are written through RealText; every other type goes to pugixml's set_value overload
  // for that type.
  if constexpr (std::is_same_v<T, double>) {
    a.set_value(RealText(AValue).c_str());
  } else {
    a.set_value(AValue);
  }
}

// A length attribute of a flow file's record: an absent one keeps AField; one
// that is not a number or lies outside [AMin, AMax] is refused with an error
// naming element and attribute, keeps AField and makes the record invalid.
bool ReadLengthAttribute(const pugi::xml_node& ANode, const char* AName, int32_t AMin, int32_t AMax,
                         int32_t& AField) {
  // An absent attribute returns true and leaves AField unchanged.
  const pugi::xml_attribute a = ANode.attribute(AName);
  if (!a) return true;
  int64_t v = 0;
  const bool number = ParseInt64Text(a.value(), v);
  // The log message tells apart text that is not a number at all from a number outside the range.
  if (!number || v < AMin || v > AMax) {
    vLog(std::string(ANode.path().c_str()) + ": attribute " + AName + " \"" + a.value() + "\" " +
             (number ? Lang("is out of range") : Lang("is not a number of the range")) + " [" +
             std::to_string(AMin) + ", " + std::to_string(AMax) + "]",
         LVL_ERROR);
    return false;
  }
  // v was checked against int32_t bounds AMin and AMax, so the cast keeps its value.
  AField = static_cast<int32_t>(v);
  return true;
}

// A type text that names no value type reads as "UInt"; say so, naming where.
// "UINT" is what a record read without a type holds, and is taken silently.
void WarnUnknownDataType(const std::string& AType, const std::string& AWhere) {
  // The loader's default type text is returned at once, so a record without a type attribute
  // produces no warning.
  if (AType == "UINT") return;
  for (const char* known : TVALUETYPES_TRING) {
    if (AType == known) return;
  }
  std::string list;
  // Builds a comma-separated list of every known type name for the message.
  for (const char* known : TVALUETYPES_TRING)
    list += (list.empty() ? "" : ", ") + std::string(known);
  vLog(AWhere + "=" + AType + " " + Lang("is not a value type") + " (" + list + "); " +
           Lang("read as") + " " + TVALUETYPES_TRING[Lom_UINT],
       LVL_WARNING);
}

}  // namespace

// Exact, case-sensitive match against the type names; any unknown text gives index 0.
int32_t GetDataTypeIndex(const std::string& AText) {
  for (int32_t i = 0; i < kValueTypeCount; ++i) {
    if (AText == TVALUETYPES_TRING[i]) return i;
  }
  return 0;
}

// Only the first three entries of TCONVERSION_TRING are searched; anything else gives 0.
int32_t GetConversionIndex(const std::string& AText) {
  for (int32_t i = 0; i < 3; ++i) {
    if (AText == TCONVERSION_TRING[i]) return i;
  }
  return 0;
}

// Ignores both arguments and always returns 0.
int32_t Get_DataStartBit(const std::string& AText, int32_t AValue) {
  (void)AText;
  (void)AValue;
  return 0;
}

// Any text other than exactly "Standard", the empty string included, gives 1.
int32_t GetBusIDType(const std::string& AText) {
  return AText == "Standard" ? 0 : 1;
}

// Forces ALength to fit the type: Single becomes 32 bits, Double 64, and UInt or Int above 32 are
// capped at 32. Every length must be a whole multiple of the granularity (8, or the system
// variable's minimum bit size). E.g. Int with 20 bits and granularity 8 logs a warning and becomes
// 16; a negative length becomes 0. Warnings are logged, and the function never fails.
void ValidLengthValue(int32_t& ALength, int32_t AType, const std::string& AValue) {
  int32_t granularity = 8;
  switch (AType) {
    case Lom_SINGLE:
      ALength = 32;
      break;
    case Lom_DOUBLE:
      ALength = 64;
      break;
    case Lom_SYSTEMVAR: {
      int32_t bits = 8;
      // When the variable's minimum bit size cannot be read, granularity falls back to 8.
      granularity = GetSystemVarMinBitSize(AValue, bits) ? bits : 8;
      break;
    }
    default:
      break;
  }
  if ((AType == Lom_UINT || AType == Lom_INT) && ALength > 32) {
    vLog(Lang("Length of integer should not more than 32 bits"), LVL_WARNING);
    ALength = 32;
  }
  if (ALength < 0 || ALength % granularity != 0) {
    vLog(Lang("Length should multiple of") + " [" + std::to_string(granularity) + "]", LVL_WARNING);
    ALength = ALength < 0 ? 0 : ALength - ALength % granularity;
  }
}

// ---- TIDParameter ----

void TIDParameter::SaveData(pugi::xml_node& AParent, int32_t AIndex) const {
  // Writes FName, FIsSubFunction, FDefaultValue and FByteNum as attributes of element DataN,
  // creating the element if needed.
  pugi::xml_node n = ChildFor(AParent, AIndex);
  SetAttr(n, "FName", FName);
  SetAttr(n, "FIsSubFunction", FIsSubFunction);
  SetAttr(n, "FDefaultValue", FDefaultValue);
  SetAttr(n, "FByteNum", FByteNum);
}

// A missing DataN element returns false with every field untouched; missing attributes keep the
// current values. Only FByteNum is range-checked, and that check decides the result.
bool TIDParameter::LoadData(const pugi::xml_node& AParent, int32_t AIndex) {
  pugi::xml_node n = AParent.child(DataElementName(AIndex).c_str());
  if (!n) return false;
  FName = n.attribute("FName").as_string(FName.c_str());
  FIsSubFunction = n.attribute("FIsSubFunction").as_bool(FIsSubFunction);
  FDefaultValue = n.attribute("FDefaultValue").as_int(FDefaultValue);
  return ReadLengthAttribute(n, "FByteNum", 0, kMaxIDParameterBytes, FByteNum);
}

void TIDParameter::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  AIni.WriteString(ASection, "FName", FName);
  AIni.WriteBool(ASection, "FIsSubFunction", FIsSubFunction);
  AIni.WriteInteger(ASection, "FDefaultValue", FDefaultValue);
  AIni.WriteInteger(ASection, "FByteNum", FByteNum);
}

void TIDParameter::LoadIni(const TCustomIniFile& AIni, const std::string& ASection) {
  // Unlike LoadData, missing keys reset to fixed defaults rather than keeping the current values.
  FName = AIni.ReadString(ASection, "FName", "");
  FIsSubFunction = AIni.ReadBool(ASection, "FIsSubFunction", false);
  FDefaultValue = AIni.ReadInteger(ASection, "FDefaultValue", 0);
  // FByteNum defaults to 0, with its range [0, kMaxIDParameterBytes] handed to ReadIntegerInRange.
  FByteNum = AIni.ReadIntegerInRange(ASection, "FByteNum", 0, 0, kMaxIDParameterBytes);
}

// ---- TParameters ----

TParameters::TParameters(const TParameters& AOther) {
  *this = AOther;
}

// The self-assignment check keeps FValueTable from being replaced by a copy of itself. The copy
// constructor delegates here.
TParameters& TParameters::operator=(const TParameters& AOther) {
  if (this == &AOther) return *this;
  FByteOrder = AOther.FByteOrder;
  FStartBit = AOther.FStartBit;
  FName = AOther.FName;
  FDefaultValue = AOther.FDefaultValue;
  FDataType = AOther.FDataType;
  FConversionID = AOther.FConversionID;
  FBytePosition = AOther.FBytePosition;
  FBitPosition = AOther.FBitPosition;
  FBitLength = AOther.FBitLength;
  FBitMask = AOther.FBitMask;
  FCheckValue = AOther.FCheckValue;
  FSyncDataToSystemVar = AOther.FSyncDataToSystemVar;
  FFactor = AOther.FFactor;
  FOffSet = AOther.FOffSet;
  FDenominator = AOther.FDenominator;
  FLowerLimit = AOther.FLowerLimit;
  FUpperLimit = AOther.FUpperLimit;
  FMinLength = AOther.FMinLength;
  FMaxLength = AOther.FMaxLength;
  // The value table is copied deeply, so the two objects never share rows; an absent table stays
  // absent.
  FValueTable = AOther.FValueTable ? std::make_unique<TValueTable>(*AOther.FValueTable) : nullptr;
  return *this;
}

// Resets a parameter to defaults for position AIndex, e.g. name "para2". A type index outside the
// table leaves FDataType unchanged and uses 8 bits. FFactor, FOffSet, FDenominator, FMinLength and
// FMaxLength are not touched here.
void TParameters::iniData(int32_t AIndex, int32_t AType, TBYTEORDER AByteOrder, int32_t AStartBit) {
  FByteOrder = AByteOrder;
  FStartBit = AStartBit;
  FName = "para" + std::to_string(AIndex);
  FDefaultValue = "0";
  if (AType >= 0 && AType < kValueTypeCount) {
    FDataType = TVALUETYPES_TRING[AType];
    FBitLength = TVALUETYPES_DEFAULT_LEN[AType];
  } else {
    FBitLength = 8;
  }
  FConversionID = Lom_VALUE;
  FBytePosition = 0;
  FBitPosition = 0;
  FBitMask = 255;
  FCheckValue = false;
  FSyncDataToSystemVar = false;
  FLowerLimit = 0;
  FUpperLimit = 0;
  FValueTable.reset();
}

// Describes the conversion for display. E.g. factor 0.5, offset 10, denominator 1 gives
// "Phy=(Row*0.5+10)/1", with the numbers as RealText writes them. An unknown FConversionID gives
// the empty string.
std::string TParameters::FConversionMethodString() const {
  switch (FConversionID) {
    case Lom_VALUE:
      return "Phy=Row";
    case Lom_FORMULA:
      return "Phy=(Row*" + RealText(FFactor) + "+" + RealText(FOffSet) + ")/" +
             RealText(FDenominator);
    case Lom_VALUE_TABLE:
      return "Table[idx]";
    default:
      return "";
  }
}

// Checks AValue against the type and length, and when AProduce is set also fills ABytes with its
// n-byte coding. Failures are logged and return false. Passing AProduce false only validates,
// leaving ABytes empty.
bool TParameters::ParcerDataArray(const std::string& AValue, bool AProduce,
                                  std::vector<uint8_t>& ABytes) {
  ABytes.clear();
  const int32_t type = FDataTypeIndex();
  // Normalises the member itself, so even a validation-only call can change the stored FBitLength.
  ValidLengthValue(FBitLength, type, AValue);
  // Byte count of the coding; with a length that is a multiple of 8, no bits are lost here.
  const int32_t n = FBitLength / 8;
  const std::string checkLength = Lang("check the length value");
  switch (type) {
    case Lom_UINT: {
      bool negative = false;
      uint64_t v = 0;
      // A minus sign is accepted only for zero, so "-0" passes and "-1" is refused.
      if (!ParseWholeNumber(AValue, negative, v) || (negative && v != 0)) {
        vLog(Lang("Invalid UInt Value"), LVL_ERROR);
        return false;
      }
      // Largest value n bytes hold: n 1 gives 255, n 2 gives 65535, and n 4 or more is capped at
      // 0xFFFFFFFF. n 0 allows only 0.
      const uint32_t max = n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1u;
      if (v > max) {
        vLog(FName + ":" + Lang("Out of range") + "[0," + std::to_string(max) + "], " + checkLength,
             LVL_ERROR);
        return false;
      }
      // Bytes are always written least significant first; FByteOrder is not consulted in this
      // function.
      if (AProduce) AppendLittleEndian(v, n, ABytes);
      return true;
    }
    case Lom_INT: {
      bool negative = false;
      uint64_t magnitude = 0;
      // A magnitude above INT64_MAX is refused before negation, so the signed conversion below
      // cannot overflow.
      if (!ParseWholeNumber(AValue, negative, magnitude) ||
          magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        vLog(Lang("Invalid Int Value"), LVL_ERROR);
        return false;
      }
      const int64_t v =
          negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
      // Two's-complement range of n bytes, e.g. n 1 gives [-128, 127]. Int is capped at 32 bits,
      // so the shift stays below 63; n 0 allows only 0.
      const int64_t max = n > 0 ? (int64_t{1} << (8 * n - 1)) - 1 : 0;
      const int64_t min = n > 0 ? -(int64_t{1} << (8 * n - 1)) : 0;
      if (v < min || v > max) {
        vLog(FName + ":" + Lang("Out of range") + "[" + std::to_string(min) + "," +
                 std::to_string(max) + "], " + checkLength,
             LVL_ERROR);
        return false;
      }
      if (AProduce) AppendLittleEndian(static_cast<uint64_t>(v), n, ABytes);
      return true;
    }
    case Lom_SINGLE: {
      double d = 0;
      // Values beyond the float range are refused, so the narrowing cast below never produces
      // infinity from a finite input.
      if (!ParseRealText(AValue, d) || std::fabs(d) > std::numeric_limits<float>::max()) {
        vLog(FName + ":" + Lang("Invalid Single Value"), LVL_ERROR);
        return false;
      }
      if (AProduce) {
        const float f = static_cast<float>(d);
        uint32_t bits = 0;
        // Copies the float's bit pattern rather than converting its value, then writes those four
        // bytes least significant first.
        std::memcpy(&bits, &f, 4);
        AppendLittleEndian(bits, 4, ABytes);
      }
      return true;
    }
    case Lom_DOUBLE: {
      double d = 0;
      if (!ParseRealText(AValue, d)) {
        vLog(FName + ":" + Lang("Invalid Double Value"), LVL_ERROR);
        return false;
      }
      if (AProduce) {
        uint64_t bits = 0;
        std::memcpy(&bits, &d, 8);
        AppendLittleEndian(bits, 8, ABytes);
      }
      return true;
    }
    case Lom_HEX_ARRAY: {
      std::string digits;
      for (char c : AValue) {
        if (c != ' ' && c != '\t') digits.push_back(c);
      }
      // Spaces and tabs are dropped first, and more than two digits per byte is refused. E.g. with
      // n 2, "12 345" leaves five digits and fails, while "1 23" leaves "123".
      if (static_cast<int64_t>(digits.size()) > 2 * static_cast<int64_t>(n)) {
        vLog(FName + ":" + Lang("Length Of Input Value is ") + std::to_string(digits.size()) +
                 Lang("Number of input array out of range") + "[0," + std::to_string(n) + "], " +
                 checkLength,
             LVL_ERROR);
        return false;
      }
      // An odd digit count gets a leading zero, so "123" reads as 0x0123.
      if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
      // The text is a big-endian number: its last pair is the first byte.
      for (size_t i = digits.size(); i >= 2; i -= 2) {
        const int hi = HexDigit(digits[i - 2]);
        const int lo = HexDigit(digits[i - 1]);
        if (hi < 0 || lo < 0) {
          vLog(FName + ":" + Lang("Invalid hex string"), LVL_ERROR);
          return false;
        }
        if (AProduce) ABytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      // Pads the high end with zero bytes up to n, so "0123" with n 4 gives 23 01 00 00.
      if (AProduce) ABytes.resize(static_cast<size_t>(n), 0);
      return true;
    }
    case Lom_ASCII: {
      std::string text = AValue;
      // An over-long text is only truncated to n bytes with a warning; the call still succeeds.
      if (static_cast<int64_t>(text.size()) > n) {
        vLog(Lang("Number of input string out of range") + "[0," + std::to_string(n) + "], " +
                 checkLength,
             LVL_WARNING);
        text.resize(static_cast<size_t>(n));
      }
      if (AProduce) {
        ABytes.assign(text.begin(), text.end());
        ABytes.resize(static_cast<size_t>(n), 0);  // a shorter text is padded with zero bytes
      }
      return true;
    }
    case Lom_SYSTEMVAR: {
      std::vector<uint8_t> data;
      // The value names a system variable whose current bytes become the coding.
      if (!GetSystemVarDataArray(AValue, data)) {
        vLog(FName + ":" + Lang("Convert data array from systemvar failed"), LVL_ERROR);
        return false;
      }
      // A size mismatch is only warned about; the data is then cut or zero-padded to n bytes.
      if (static_cast<int64_t>(data.size()) != n) {
        vLog(FName + ":" + Lang("Length of systemvar is not equal to the definition"), LVL_WARNING);
      }
      if (AProduce) {
        data.resize(static_cast<size_t>(n), 0);
        ABytes = std::move(data);
      }
      return true;
    }
    // Types without a coding here are accepted and produce no bytes.
    default:
      return true;
  }
}

// Decodes the parameter from AData into text. It returns the number of bytes used, which is also
// written to ALength, or 0 when fewer than needed are available.
int32_t TParameters::ParcerDataString(const uint8_t* AData, int32_t AAvailable, std::string& AText,
                                      int32_t& ALength) {
  const int32_t type = FDataTypeIndex();
  // The length is normalised against FDefaultValue, which for a system-variable parameter names
  // the variable.
  ValidLengthValue(FBitLength, type, FDefaultValue);
  const int32_t length = FBitLength / 8;
  AText.clear();
  ALength = 0;
  // A length of 0 needs no data, so a null AData is accepted then and gives empty text.
  if (length > 0 && (AData == nullptr || AAvailable < length)) {
    vLog(FName + ":" + Lang("Data too short for the parameter") + " [" + std::to_string(length) +
             "]",
         LVL_WARNING);
    return 0;
  }
  std::vector<uint8_t> bytes(AData, AData + length);
  // Motorola data is reversed so that everything below reads least significant first; e.g.
  // Motorola 12 34 becomes 34 12 and then 0x1234.
  if (FByteOrder == T_Motorola) std::reverse(bytes.begin(), bytes.end());
  auto littleEndian = [&](size_t ACount) {
    uint64_t v = 0;
    for (size_t i = 0; i < ACount && i < bytes.size(); ++i) v |= uint64_t{bytes[i]} << (8 * i);
    return v;
  };
  switch (type) {
    case Lom_UINT:
      // Reads at most four bytes; with fewer bytes the missing high bytes count as zero.
      AText = std::to_string(static_cast<uint32_t>(littleEndian(4)));
      break;
    case Lom_INT:
      switch (length) {
        case 1:
          AText = std::to_string(bytes[0]);
          break;
        case 2:
          AText = std::to_string(static_cast<int16_t>(littleEndian(2)));
          break;
        case 3: {
          // Three bytes read as a signed (two's complement) 24-bit number.
          int32_t v = static_cast<int32_t>(littleEndian(3));
          // Sign-extends bit 23, e.g. 0xFFFFFE gives -2 and 0x7FFFFF gives 8388607.
          if ((v & 0x800000) != 0) v -= 0x1000000;
          AText = std::to_string(v);
          break;
        }
        case 4:
          AText = std::to_string(static_cast<int32_t>(littleEndian(4)));
          break;
        default:
          // Other lengths give the text "Error", but the bytes are still reported as used.
          AText = "Error";
          break;
      }
      break;
    case Lom_SINGLE: {
      const uint32_t bits = static_cast<uint32_t>(littleEndian(4));
      float f = 0;
      std::memcpy(&f, &bits, 4);
      AText = RealText(f);
      break;
    }
    case Lom_DOUBLE: {
      const uint64_t bits = littleEndian(8);
      double d = 0;
      std::memcpy(&d, &bits, 8);
      AText = RealText(d);
      break;
    }
    case Lom_HEX_ARRAY:
      for (uint8_t b : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%.2x ", b);
        AText += buf;
      }
      break;
    case Lom_ASCII: {
      // The text ends at the first zero byte, so the padding written by ParcerDataArray does not
      // show.
      const auto zero = std::find(bytes.begin(), bytes.end(), 0);
      AText.assign(bytes.begin(), zero);
      break;
    }
    case Lom_SYSTEMVAR:
      // Hands the bytes to the system variable named by FDefaultValue, and takes the display text
      // from that call.
      SetDataArrayToSystemVar(FDefaultValue, bytes.data(), length, FSyncDataToSystemVar, AText);
      break;
    default:
      break;
  }
  // On success the full parameter length is reported as consumed, whatever the type produced as
  // text.
  ALength = length;
  return length;
}

// Empties the rows but keeps the table, so saving still writes supporttexttable as true with zero
// rows.
void TParameters::ClearValueTable() {
  if (FValueTable) FValueTable->clear();
}

// Removes the table entirely, so saving writes supporttexttable as false.
void TParameters::FreeValueTable() {
  FValueTable.reset();
}

// FBitLength is stored under the key "FLength". Value-table rows become numbered attributes
// (FDBName0, FDBValueLower0, ...), their count is stored in FValueTableNum, and LoadData reads
// them back in the same layout.
void TParameters::SaveData(pugi::xml_node& AParent, int32_t AIndex) const {
  pugi::xml_node n = ChildFor(AParent, AIndex);
  SetAttr(n, "FByteOrder", static_cast<int>(FByteOrder));
  SetAttr(n, "FStartBit", FStartBit);
  SetAttr(n, "FName", FName);
  SetAttr(n, "FDefaultValue", FDefaultValue);
  SetAttr(n, "FDataType", FDataType);
  SetAttr(n, "FBytePosition", FBytePosition);
  SetAttr(n, "FBitPosition", FBitPosition);
  SetAttr(n, "FConversionID", FConversionID);
  SetAttr(n, "FLength", FBitLength);
  SetAttr(n, "FBitMask", FBitMask);
  SetAttr(n, "FCheckValue", FCheckValue);
  SetAttr(n, "FSyncDataToSystemVar", FSyncDataToSystemVar);
  SetAttr(n, "FFactor", FFactor);
  SetAttr(n, "FOffSet", FOffSet);
  SetAttr(n, "FDenominator", FDenominator);
  SetAttr(n, "FLowerLimit", FLowerLimit);
  SetAttr(n, "FUpperLimit", FUpperLimit);
  SetAttr(n, "supporttexttable", FValueTable != nullptr);
  const int32_t rows = FValueTable ? static_cast<int32_t>(FValueTable->size()) : 0;
  SetAttr(n, "FValueTableNum", rows);
  for (int32_t i = 0; i < rows; ++i) {
    const TValueTableRow& r = (*FValueTable)[static_cast<size_t>(i)];
    const std::string k = std::to_string(i);
    SetAttr(n, ("FDBName" + k).c_str(), r.FName);
    SetAttr(n, ("FDBValueLower" + k).c_str(), r.FLower);
    SetAttr(n, ("FDBValueUpper" + k).c_str(), r.FUpper);
  }
}

// Returns false for a missing DataN element or an invalid FLength, and true otherwise. Missing
// attributes keep the current values, except that FDefaultValue falls back to "00", FDataType to
// "UINT", and the value table is rebuilt from the file.
bool TParameters::LoadData(const pugi::xml_node& AParent, int32_t AIndex) {
  pugi::xml_node n = AParent.child(DataElementName(AIndex).c_str());
  if (!n) return false;
  const int order = n.attribute("FByteOrder").as_int(FByteOrder);
  // Any stored order other than T_Intel reads as Motorola.
  FByteOrder = order == T_Intel ? T_Intel : T_Motorola;
  FStartBit = n.attribute("FStartBit").as_int(FStartBit);
  FName = n.attribute("FName").as_string(FName.c_str());
  FDefaultValue = n.attribute("FDefaultValue").as_string("00");
  FDataType = n.attribute("FDataType").as_string("UINT");
  FBytePosition = n.attribute("FBytePosition").as_int(FBytePosition);
  FBitPosition = n.attribute("FBitPosition").as_int(FBitPosition);
  FConversionID = n.attribute("FConversionID").as_int(FConversionID);
  // The result is kept and returned only after the remaining attributes are read, so one bad
  // length does not stop the rest of the record from loading.
  const bool lengthOk = ReadLengthAttribute(n, "FLength", 0, kMaxParameterBitLength, FBitLength);
  FBitMask = n.attribute("FBitMask").as_uint(FBitMask);
  FCheckValue = n.attribute("FCheckValue").as_bool(FCheckValue);
  FSyncDataToSystemVar = n.attribute("FSyncDataToSystemVar").as_bool(FSyncDataToSystemVar);
  FFactor = n.attribute("FFactor").as_double(FFactor);
  FOffSet = n.attribute("FOffSet").as_double(FOffSet);
  FDenominator = n.attribute("FDenominator").as_double(FDenominator);
  FLowerLimit = n.attribute("FLowerLimit").as_double(FLowerLimit);
  FUpperLimit = n.attribute("FUpperLimit").as_double(FUpperLimit);
  FValueTable.reset();
  if (n.attribute("supporttexttable").as_bool(false)) {
    FValueTable = std::make_unique<TValueTable>();
    // The row count is clamped to [0, kMaxValueTableRows]. Missing row attributes give the name
    // "UnDef" and limits of 0.
    const int32_t rows = std::clamp(n.attribute("FValueTableNum").as_int(0), 0, kMaxValueTableRows);
    for (int32_t i = 0; i < rows; ++i) {
      const std::string k = std::to_string(i);
      TValueTableRow r;
      r.FName = n.attribute(("FDBName" + k).c_str()).as_string("UnDef");
      r.FLower = n.attribute(("FDBValueLower" + k).c_str()).as_double(0);
      r.FUpper = n.attribute(("FDBValueUpper" + k).c_str()).as_double(0);
      FValueTable->push_back(std::move(r));
    }
  }
  // Warns only when the type was actually written in the file; the "UINT" default is never
  // reported.
  if (n.attribute("FDataType")) {
    WarnUnknownDataType(FDataType, std::string(n.path().c_str()) + ": attribute FDataType");
  }
  return lengthOk;
}

// Uses the same key names as SaveData, so a record moves between XML and ini form unchanged.
void TParameters::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  const std::string& s = ASection;
  AIni.WriteInteger(s, "FByteOrder", FByteOrder);
  AIni.WriteInteger(s, "FStartBit", FStartBit);
  AIni.WriteString(s, "FName", FName);
  AIni.WriteString(s, "FDefaultValue", FDefaultValue);
  AIni.WriteString(s, "FDataType", FDataType);
  AIni.WriteInteger(s, "FBytePosition", FBytePosition);
  AIni.WriteInteger(s, "FBitPosition", FBitPosition);
  AIni.WriteInteger(s, "FConversionID", FConversionID);
  AIni.WriteInteger(s, "FLength", FBitLength);
  AIni.WriteInt64(s, "FBitMask", FBitMask);
  AIni.WriteBool(s, "FCheckValue", FCheckValue);
  AIni.WriteBool(s, "FSyncDataToSystemVar", FSyncDataToSystemVar);
  AIni.WriteFloat(s, "FFactor", FFactor);
  AIni.WriteFloat(s, "FOffSet", FOffSet);
  AIni.WriteFloat(s, "FDenominator", FDenominator);
  AIni.WriteFloat(s, "FLowerLimit", FLowerLimit);
  AIni.WriteFloat(s, "FUpperLimit", FUpperLimit);
  AIni.WriteBool(s, "supporttexttable", FValueTable != nullptr);
  const int32_t rows = FValueTable ? static_cast<int32_t>(FValueTable->size()) : 0;
  AIni.WriteInteger(s, "FValueTableNum", rows);
  for (int32_t i = 0; i < rows; ++i) {
    const TValueTableRow& r = (*FValueTable)[static_cast<size_t>(i)];
    const std::string k = std::to_string(i);
    AIni.WriteString(s, "FDBName" + k, r.FName);
    AIni.WriteFloat(s, "FDBValueLower" + k, r.FLower);
    AIni.WriteFloat(s, "FDBValueUpper" + k, r.FUpper);
  }
}

void TParameters::LoadIni(const TCustomIniFile& AIni, const std::string& ASection) {
  const std::string& s = ASection;
  // Here any value other than T_Motorola reads as Intel, whereas LoadData maps any value other
  // than T_Intel to Motorola.
  FByteOrder = AIni.ReadInteger(s, "FByteOrder", 0) == T_Motorola ? T_Motorola : T_Intel;
  FStartBit = AIni.ReadInteger(s, "FStartBit", 0);
  FName = AIni.ReadString(s, "FName", "");
  FDefaultValue = AIni.ReadString(s, "FDefaultValue", "00");
  FDataType = AIni.ReadString(s, "FDataType", "UINT");
  // Warns only when the key exists, so the default "UINT" stays silent.
  if (AIni.ValueExists(s, "FDataType")) {
    WarnUnknownDataType(FDataType, AIni.FileName() + ": [" + s + "] FDataType");
  }
  FBytePosition = AIni.ReadInteger(s, "FBytePosition", 0);
  FBitPosition = AIni.ReadInteger(s, "FBitPosition", 0);
  FConversionID = AIni.ReadInteger(s, "FConversionID", 0);
  FBitLength = AIni.ReadIntegerInRange(s, "FLength", 0, 0, kMaxParameterBitLength);
  // The mask is written as a 64-bit integer and cut back to 32 bits on read.
  FBitMask = static_cast<uint32_t>(AIni.ReadInt64(s, "FBitMask", 255));
  FCheckValue = AIni.ReadBool(s, "FCheckValue", false);
  FSyncDataToSystemVar = AIni.ReadBool(s, "FSyncDataToSystemVar", false);
  FFactor = AIni.ReadFloat(s, "FFactor", 0);
  FOffSet = AIni.ReadFloat(s, "FOffSet", 0);
  FDenominator = AIni.ReadFloat(s, "FDenominator", 0);
  FLowerLimit = AIni.ReadFloat(s, "FLowerLimit", 0);
  FUpperLimit = AIni.ReadFloat(s, "FUpperLimit", 0);
  // The old table is dropped first, so a section without supporttexttable leaves no table.
  FValueTable.reset();
  if (AIni.ReadBool(s, "supporttexttable", false)) {
    FValueTable = std::make_unique<TValueTable>();
    const int32_t rows =
        std::clamp(AIni.ReadInteger(s, "FValueTableNum", 0), 0, kMaxValueTableRows);
    for (int32_t i = 0; i < rows; ++i) {
      const std::string k = std::to_string(i);
      TValueTableRow r;
      r.FName = AIni.ReadString(s, "FDBName" + k, "UnDef");
      r.FLower = AIni.ReadFloat(s, "FDBValueLower" + k, 0);
      r.FUpper = AIni.ReadFloat(s, "FDBValueUpper" + k, 0);
      FValueTable->push_back(std::move(r));
    }
  }
}

// ---- T_Service_Para ----

void T_Service_Para::iniData(int32_t AFormIndex) {
  // Creates the lock before any setter runs; until then the setters and the change handler run
  // without locking.
  FFormIndex = AFormIndex;
  seedKeyLock = std::make_shared<std::recursive_mutex>();
}

// The handler and the variable are unregistered before the lock is dropped. The handler is removed
// first so that no change on the variable reaches this record afterwards.
void T_Service_Para::freeData() {
  // The handler is a method of this record: no call may reach it after this.
  InternalUnregSystemVarEvent(
      FCategoryName(FFormIndex), "SeedAndKeyDll",
      MakeSystemVarChangeEvent<T_Service_Para, &T_Service_Para::OnSetDllPathChangedEvent>(this));
  InternalUnregSystemVar(FCategoryName(FFormIndex), "SeedAndKeyDll");
  seedKeyLock.reset();
}

// Built once on the first call and shared by every record. Each entry gives the key, the member,
// the default, and optionally a range and the message for a value outside it.
const TFieldTable<T_Service_Para>& T_Service_Para::Fields() {
  using R = T_Service_Para;
  // Times are signed integers, as the panels have always taken them.
  constexpr int64_t kTime = std::numeric_limits<int32_t>::max();
  // Time fields accept the full int32_t range, negative values included.
  constexpr int64_t kNegative = std::numeric_limits<int32_t>::min();
  static const TFieldTable<R> table({
      FieldInt("FS3ClientTime", &R::FS3ClientTime, 3000, kNegative, kTime, "S3 Client Time is invalid"),
      FieldInt("FS3ServerTime", &R::FS3ServerTime, 3000, kNegative, kTime, "S3 Server Time is invalid"),
      FieldInt("FP2Timeout", &R::FP2Timeout, 300, kNegative, kTime, "P2 Timeout is invalid"),
      FieldInt("FP2Extended", &R::FP2Extended, 5000, kNegative, kTime, "P2 Extended is invalid"),
      FieldText("FSeedAndKeyDll", &R::FSeedAndKeyDll, ""),
      FieldBool("FSupportEmbeddedSeedKey", &R::FSupportEmbeddedSeedKey, false),
      FieldText("FEmbededSeedAndKeyLib", &R::FEmbededSeedAndKeyLib, ""),
      // 0 physical, 1 functional.
      FieldInt("FTesterPresentAddressType", &R::FTesterPresentAddressType, 1, 0, 1),
      FieldBool("FEnableTesterPresent", &R::FEnableTesterPresent, false),
      FieldInt("FTesterPresentGetType", &R::FTesterPresentGetType, 0, 0, 2),
      FieldText("FTesterPresentFromBasicConfig", &R::FTesterPresentFromBasicConfig, ""),
      FieldText("FTesterPresentFromManualConfig", &R::FTesterPresentFromManualConfig, ""),
      FieldInt("FSeedAndKeyType", &R::FSeedAndKeyType, 0),
      FieldInt("FUserSeedAndKeyFunctionType", &R::FUserSeedAndKeyFunctionType, 1),
      // Source text may span lines; stored as hex text so that it is one ini value.
      FieldTextFn<R>(
          "FUserSeedAndKeySource", "",
          [](const R& r) { return StrToHexString(r.FUserSeedAndKeySource); },
          [](R& r, const std::string& v) {
            r.FUserSeedAndKeySource = HexStringToStr(v);
            return std::string();
          }),
      FieldText("FUserSeedAndKeyDllPath", &R::FUserSeedAndKeyDllPath, ""),
      FieldInt("FLINReqIntervalMs", &R::FLINReqIntervalMs, 20, kNegative, kTime,
               "LIN Request Interval Time is invalid"),
      FieldInt("FLINResIntervalMs", &R::FLINResIntervalMs, 20, kNegative, kTime,
               "LIN Response Interval is invalid"),
      FieldInt("FLINResRetryTimes", &R::FLINResRetryTimes, 1, kNegative, kTime,
               "Response retry times is invalid"),
      FieldBool("FEnableActivateRouting", &R::FEnableActivateRouting, true),
      FieldInt("FActivateRoutingTime", &R::FActivateRoutingTime, 500, kNegative, kTime,
               "Time of TCP Initial Inactivity is invalid"),
      FieldInt("FActiveRoutingType", &R::FActiveRoutingType, 0),
  });
  // The table is a function-local static, so its construction on first use is thread-safe.
  return table;
}

void T_Service_Para::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  Fields().SaveIni(*this, AIni, ASection);
}

void T_Service_Para::LoadIni(const TCustomIniFile& AIni, const std::string& ASection,
                             int32_t AFormIndex) {
  // Set first, because the setters below use FFormIndex to find the module's category and
  // directory.
  FFormIndex = AFormIndex;
  // The library names go through their setters, which remove the copy of a
  // library the record no longer names and publish the name.
  const std::string dll = FSeedAndKeyDll;
  const std::string embedded = FEmbededSeedAndKeyLib;
  Fields().LoadIni(*this, AIni, ASection);
  const std::string newDll = FSeedAndKeyDll;
  const std::string newEmbedded = FEmbededSeedAndKeyLib;
  // The previous names are restored before the setters run, so that a setter given an empty name
  // deletes the copy of the library named before the load.
  FSeedAndKeyDll = dll;
  FEmbededSeedAndKeyLib = embedded;
  SetSeedAndKeyDll(newDll);
  SetEmbeddedSeedAndKeyBin(newEmbedded);
}

namespace {

const char* const kSeedAndKeyVar = "SeedAndKeyDll";

// Holds the record's seed-and-key lock while it exists (iniData creates it).
class TSeedKeyGuard {
 public:
  // A null lock, before iniData or after freeData, means the guard locks nothing.
  explicit TSeedKeyGuard(const std::shared_ptr<std::recursive_mutex>& ALock) : FLock(ALock) {
    if (FLock) FLock->lock();
  }
  ~TSeedKeyGuard() {
    if (FLock) FLock->unlock();
  }
  TSeedKeyGuard(const TSeedKeyGuard&) = delete;
  TSeedKeyGuard& operator=(const TSeedKeyGuard&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> FLock;
};

// Deletes the copy of a library in the module directory (made writable first).
void DeleteModuleCopy(int32_t AFormIndex, const std::string& AName) {
  // Does nothing for an empty name or a module without a configuration directory; only a regular
  // file is removed, and filesystem errors are swallowed through ec.
  if (AName.empty() || GetDiagnosticConfigurationDirectory(AFormIndex).empty()) return;
  const std::filesystem::path path = GetObsoluteFilePath(AFormIndex, AName);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  // Owner read and write are added first so that a read-only copy can be removed.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::add, ec);
  std::filesystem::remove(path, ec);
}

}  // namespace

// An empty name deletes the copy of the current library before forgetting it; a new non-empty name
// leaves the old copy in place. The lock is recursive because OnSetDllPathChangedEvent holds it
// while calling this.
void T_Service_Para::SetSeedAndKeyDll(const std::string& AName) {
  TSeedKeyGuard guard(seedKeyLock);
  if (AName.empty()) DeleteModuleCopy(FFormIndex, FSeedAndKeyDll);
  FSeedAndKeyDll = AName;
  // Registers the system variable on every call, before UpdateSeedAndKeyPath looks it up.
  InternalRegSystemVar(kSeedAndKeyVar, FCategoryName(FFormIndex),
                       vLang.GetLang("Set the absolute path of seed&key dll"), "Diagnostic",
                       svtString, false, 0, 0);
  UpdateSeedAndKeyPath(AName);
}

void T_Service_Para::SetEmbeddedSeedAndKeyBin(const std::string& AName) {
  TSeedKeyGuard guard(seedKeyLock);
  // Like SetSeedAndKeyDll, only an empty name deletes the previous copy; no system variable is
  // involved.
  if (AName.empty()) DeleteModuleCopy(FFormIndex, FEmbededSeedAndKeyLib);
  FEmbededSeedAndKeyLib = AName;
}

void T_Service_Para::UpdateSeedAndKeyPath(const std::string& AName) {
  const std::string category = FCategoryName(FFormIndex);
  // When the variable is not registered, the name is not published and no handler is registered.
  auto var = InternalGetSystemVar(kSeedAndKeyVar, category, false);
  if (!var) return;
  // The host calls change handlers later, on its main thread: unregistering the
  // handler around this write would not keep it from seeing the write, and
  // would wait for a handler call in progress while this thread holds the
  // record lock that the call needs. The handler instead passes over the name
  // that is installed already.
  var->SetString(AName);
  // The handler is registered after the write, each time a name is published.
  InternalRegSystemVarEvent(
      category, kSeedAndKeyVar,
      MakeSystemVarChangeEvent<T_Service_Para, &T_Service_Para::OnSetDllPathChangedEvent>(this));
}

// Reacts to a path written to the variable. It copies that file into the module directory and
// installs the copy's file name. When the copy fails, it writes the installed name back so that
// the variable shows it again.
void T_Service_Para::OnSetDllPathChangedEvent(TSystemVar* AVar) {
  if (AVar == nullptr) return;
  TSeedKeyGuard guard(seedKeyLock);
  const std::string path = AVar->GetString();
  // UpdateSeedAndKeyPath's own writes arrive here too: the installed name is
  // not a new library.
  if (path == FSeedAndKeyDll) return;
  std::string target;
  if (LoadFileToInternalDiagnosticDirectory(FFormIndex, "TP", path, target,
                                            std::string(kSeedAndKeyVar) + ": ")) {
    // Only the file name is kept; the library is later taken from the module directory.
    SetSeedAndKeyDll(std::filesystem::path(target).filename().string());
    // Announces the installed name to the module's panel only after the name has changed.
    DispatchUIParaEvent(FFormIndex, "SeedAndKey:" + FSeedAndKeyDll);
  } else {
    UpdateSeedAndKeyPath(FSeedAndKeyDll);
  }
}

// FSeedAndKeyType 0 uses the copied library FSeedAndKeyDll; any other value uses
// FUserSeedAndKeyDllPath.
std::string T_Service_Para::FValidDLLName() const {
  return FSeedAndKeyType != 0 ? FUserSeedAndKeyDllPath : FSeedAndKeyDll;
}

// Plain concatenation, so the directory text must end with a path separator.
std::string T_Service_Para::FRealExternalSeedAndKeyPath() const {
  return GetDiagnosticConfigurationDirectory(FFormIndex) + FSeedAndKeyDll;
}

std::string T_Service_Para::FRealExternalEmbeddedSeedAndKey() const {
  return GetDiagnosticConfigurationDirectory(FFormIndex) + FEmbededSeedAndKeyLib;
}

// ---- T_TP_Para ----

const TFieldTable<T_TP_Para>& T_TP_Para::Fields() {
  using R = T_TP_Para;
  // Ports and DoIP logical addresses are bounded to 16 bits, [0, 65535].
  constexpr int64_t kPort = 0xFFFF;
  // Built once on first use; wire bytes are bounded to [0, 255], and FMaxLength must be at least 1
  // and at most kMaxMessageBytes.
  static const TFieldTable<R> table({
      FieldInt("FChn", &R::FChn, 0),
      FieldInt("FNAD", &R::FNAD, 0, 0, 0xFF, "NAD is invalid"),
      FieldInt("FRequestID", &R::FRequestID, 0),
      FieldText("FRequestIDType", &R::FRequestIDType, "Standard"),
      FieldInt("FResponseID", &R::FResponseID, 1),
      FieldText("FResponseIDType", &R::FResponseIDType, "Standard"),
      FieldInt("FFunctionID", &R::FFunctionID, 2),
      FieldText("FFunctionIDType", &R::FFunctionIDType, "Standard"),
      FieldInt("FFilledByte", &R::FFilledByte, 0xAA, 0, 0xFF, "Filled Byte is invalid"),
      // STmin and the block size are bytes on the wire.
      FieldInt("FSTMin", &R::FSTMin, 0, 0, 0xFF, "ST Min Value is invalid"),
      FieldInt("FTxSTMin", &R::FTxSTMin, 0, 0, 0xFF, "ST Min Value invalid"),
      FieldBool("FEnableUserTxSTMin", &R::FEnableUserTxSTMin, false, "Please select True or False"),
      FieldInt("FBlockSize", &R::FBlockSize, 0, 0, 0xFF, "Block size is invalid"),
      FieldInt("FFCDelay", &R::FFCDelay, 10, 0, std::numeric_limits<int32_t>::max(),
               "FC Delay value is invalid"),
      // 0 CAN, 1 CAN FD, 2 LIN, 3 DoIP.
      FieldInt("FBusType", &R::FBusType, 0, 0, 3),
      FieldInt("FFDMaxDLC", &R::FFDMaxDLC, 15, 8, 15, "Max length of FD Frame is invalid"),
      FieldInt("FFDBrsEnable", &R::FFDBrsEnable, 0, 0, 1, "Please select True or False"),
      // A service needs room for at least one byte, and is one message.
      FieldInt("FMaxLength", &R::FMaxLength, 0xFFF, 1, kMaxMessageBytes, "Max length is invalid"),
      FieldBool("FDiagRunWithNormalScheduleTable", &R::FDiagRunWithNormalScheduleTable, false,
                "Please select True or False"),
      FieldText("FIPAddressMask", &R::FIPAddressMask, "255.255.0.0"),
      FieldText("FDUTIP", &R::FDUTIP, "192.168.1.1"),
      FieldInt("FDUTPort", &R::FDUTPort, 13400, 0, kPort, "DUT Port is invalid"),
      FieldText("FTesterIP", &R::FTesterIP, "192.168.1.10"),
      FieldInt("FTesterPort", &R::FTesterPort, 61795, 0, kPort, "Tester Port is invalid"),
      FieldInt("FEthRequestID", &R::FEthRequestID, 0x0E80, 0, kPort, "Request ID is invalid"),
      FieldInt("FEthResponseID", &R::FEthResponseID, 0xE400, 0, kPort, "Response ID is invalid"),
      FieldInt("FEthFunctionalRequestID", &R::FEthFunctionalRequestID, 0x0042, 0, kPort,
               "Functional Request ID is invalid"),
  });
  return table;
}

void T_TP_Para::SaveIni(TCustomIniFile& AIni, const std::string& ASection) const {
  Fields().SaveIni(*this, AIni, ASection);
}

void T_TP_Para::LoadIni(const TCustomIniFile& AIni, const std::string& ASection,
                        int32_t AFormIndex) {
  FFormIndex = AFormIndex;
  // FFormIndex is set before the fields are read, and no setter is involved, unlike
  // T_Service_Para::LoadIni.
  Fields().LoadIni(*this, AIni, ASection);
}
