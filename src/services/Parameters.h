// The records that carry the values of a diagnostic configuration: identifier
// fields and typed parameters of configured services (with their text <-> bytes
// conversion), and the per-module service and transport settings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}
class TCustomIniFile;
class TSystemVar;
template <typename R>
class TFieldTable;

// Byte order of a value on the wire.
enum TBYTEORDER : int32_t { T_Intel = 0, T_Motorola = 1 };
inline const char* const TBYTEORDER_TYPE_STRING[] = {"Intel", "Motorola"};

// Value types of a parameter.
enum TVALUETYPE : int32_t {
  Lom_UINT = 0,
  Lom_INT = 1,
  Lom_SINGLE = 2,
  Lom_DOUBLE = 3,
  Lom_HEX_ARRAY = 4,
  Lom_ASCII = 5,
  Lom_SYSTEMVAR = 6,
};
inline constexpr int32_t kValueTypeCount = 7;
inline const char* const TVALUETYPES_TRING[kValueTypeCount] = {
    "UInt", "Int", "Single", "Double", "Hex Array", "Ascii", "SystemVar"};
inline constexpr int32_t TVALUETYPES_DEFAULT_LEN[kValueTypeCount] = {8, 8, 32, 64, 8, 8, 8};

// Lengths read from files are bounded by what one message can carry: the
// transports of this tester take messages of at most 10240 bytes (the ISO-TP
// engine's buffer, the Ethernet client's response buffer). A longer parameter
// or block could never be sent or received, and a damaged length must not make
// the tester allocate gigabytes.
inline constexpr int32_t kMaxMessageBytes = 10240;
inline constexpr int32_t kMaxParameterBitLength = 8 * kMaxMessageBytes;
// An identifier parameter carries a 32-bit value: at most 4 bytes.
inline constexpr int32_t kMaxIDParameterBytes = 4;
// The user-defined maxNumberOfBlockLength of a new download service or step.
inline constexpr int32_t kDefaultMaxNumOfBlockLength = 0x202;

// Conversion method of a parameter (descriptive: the byte conversion ignores it).
enum TCONVERSION : int32_t { Lom_VALUE = 0, Lom_FORMULA = 1, Lom_VALUE_TABLE = 2 };
inline const char* const TCONVERSION_TRING[] = {"Value", "Formula", "Value_Table"};

inline const char* const TFRAME_TYPE_STRING[] = {"Standard", "Extended"};

// Position of the text in TVALUETYPES_TRING (exact match), 0 when absent.
int32_t GetDataTypeIndex(const std::string& AText);
// Position of the text in TCONVERSION_TRING, 0 when absent.
int32_t GetConversionIndex(const std::string& AText);
// Always 0.
int32_t Get_DataStartBit(const std::string& AText, int32_t AValue);
// 0 for "Standard", 1 for any other text.
int32_t GetBusIDType(const std::string& AText);

// Normalises a bit length for a value type: Single 32, Double 64, integers at
// most 32 bits, and a multiple of the granularity (8 bits; for a system
// variable the variable's smallest unit). Each correction is logged at level 2.
void ValidLengthValue(int32_t& ALength, int32_t AType, const std::string& AValue);

// One fixed identifier field of a configured service (sub-function, data
// identifier, routine identifier, security level).
class TIDParameter {
 public:
  std::string FName;
  bool FIsSubFunction = false;
  int32_t FDefaultValue = 0;
  int32_t FByteNum = 0;
  TIDParameter* FNext = nullptr;  // next record of a default chain; not owned

  // Element "Data<index>" below AParent (created when missing).
  void SaveData(pugi::xml_node& AParent, int32_t AIndex) const;
  // False when the element "Data<index>" does not exist, or (logged) when its
  // "FByteNum" is refused: more than kMaxIDParameterBytes or negative. A
  // refused "FByteNum" from an ini file is logged and reads as 0.
  bool LoadData(const pugi::xml_node& AParent, int32_t AIndex);
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void LoadIni(const TCustomIniFile& AIni, const std::string& ASection);
};

// One row of a value table: a name for the raw values from lower to upper.
struct TValueTableRow {
  std::string FName;
  double FLower = 0;
  double FUpper = 0;
};
using TValueTable = std::vector<TValueTableRow>;

// One typed request or response parameter of a configured service.
class TParameters {
 public:
  TBYTEORDER FByteOrder = T_Motorola;
  int32_t FStartBit = 0;
  std::string FName;
  // The value as text; for a system-variable parameter its complete name.
  std::string FDefaultValue = "0";
  std::string FDataType = TVALUETYPES_TRING[Lom_UINT];
  int32_t FConversionID = Lom_VALUE;
  int32_t FBytePosition = 0;
  int32_t FBitPosition = 0;
  int32_t FBitLength = 8;
  uint32_t FBitMask = 255;
  bool FCheckValue = false;
  bool FSyncDataToSystemVar = false;
  double FFactor = 1;
  double FOffSet = 0;
  double FDenominator = 1;
  double FLowerLimit = 0;
  double FUpperLimit = 0;
  int32_t FMinLength = 0;
  int32_t FMaxLength = 0;
  std::unique_ptr<TValueTable> FValueTable;  // owned; null without a table
  TParameters* FNext = nullptr;              // next record of the same list; not owned

  TParameters() = default;
  // Copies get their own value table; FNext is not copied.
  TParameters(const TParameters& AOther);
  TParameters& operator=(const TParameters& AOther);

  // Defaults for a new parameter of the given type (a type of 7 or more keeps
  // FDataType and takes 8 bits).
  void iniData(int32_t AIndex, int32_t AType, TBYTEORDER AByteOrder, int32_t AStartBit);

  int32_t FDataTypeIndex() const { return GetDataTypeIndex(FDataType); }
  int32_t FConversionIndex() const { return FConversionID; }
  std::string FConversionMethodString() const;

  // Text to bytes, least significant first (the caller reverses them for
  // Motorola order). With AProduce false only the checks run. False, logged,
  // when the text does not fit the type and length; ABytes then holds what
  // was produced before the failure.
  bool ParcerDataArray(const std::string& AValue, bool AProduce, std::vector<uint8_t>& ABytes);
  // Decodes FBitLength / 8 bytes at AData into text and returns that byte count
  // (also in ALength). AAvailable is how many bytes AData holds: with fewer
  // than needed nothing is decoded and 0 is returned.
  int32_t ParcerDataString(const uint8_t* AData, int32_t AAvailable, std::string& AText,
                           int32_t& ALength);

  void ClearValueTable();
  void FreeValueTable();
  void FreeData() { FreeValueTable(); }

  // Loading refuses a bit length ("FLength") above kMaxParameterBitLength or
  // below 0 with an error naming where it was read: the XML record is then
  // invalid (LoadData returns false), an ini record reads the length as 0. A
  // "FDataType" that names no value type gives a warning and reads as "UInt".
  void SaveData(pugi::xml_node& AParent, int32_t AIndex) const;
  bool LoadData(const pugi::xml_node& AParent, int32_t AIndex);
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void LoadIni(const TCustomIniFile& AIni, const std::string& ASection);

  // Rows of a value table read from a file are capped at this count.
  static constexpr int32_t kMaxValueTableRows = 65536;
};

// The service settings of one diagnostic module.
class T_Service_Para {
 public:
  int32_t FFormIndex = 0;
  int32_t FS3ClientTime = 3000;
  int32_t FS3ServerTime = 3000;
  int32_t FP2Timeout = 300;
  int32_t FP2Extended = 5000;
  std::string FSeedAndKeyDll;
  int32_t FSeedAndKeyType = 0;
  std::string FEmbededSeedAndKeyLib;
  bool FSupportEmbeddedSeedKey = false;
  int32_t FUserSeedAndKeyFunctionType = 1;
  std::string FUserSeedAndKeySource;
  std::string FUserSeedAndKeyDllPath;
  bool FEnableTesterPresent = false;
  int32_t FTesterPresentAddressType = 1;  // 0 physical, 1 functional
  int32_t FTesterPresentGetType = 0;      // 0 default, 1 from a configured service, 2 manual
  std::string FTesterPresentFromBasicConfig;
  std::string FTesterPresentFromManualConfig;
  int32_t FLINReqIntervalMs = 20;
  int32_t FLINResIntervalMs = 20;
  int32_t FLINResRetryTimes = 1;
  bool FEnableActivateRouting = true;
  int32_t FActivateRoutingTime = 500;
  int32_t FActiveRoutingType = 0;
  // Guards the seed-and-key fields; created by iniData.
  std::shared_ptr<std::recursive_mutex> seedKeyLock;

  // The stored fields of the record, in the order of the configuration file.
  static const TFieldTable<T_Service_Para>& Fields();

  void iniData(int32_t AFormIndex);
  // Removes the module's "SeedAndKeyDll" system variable and frees the lock.
  void freeData();
  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void LoadIni(const TCustomIniFile& AIni, const std::string& ASection, int32_t AFormIndex);

  // The seed-and-key library of the module (a file name in its directory).
  // An empty name deletes the previous copy. Also registers the module's
  // "SeedAndKeyDll" system variable and shows the name in it.
  void SetSeedAndKeyDll(const std::string& AName);
  // The embedded library for stand-alone flash devices (never loaded here);
  // an empty name deletes the previous copy.
  void SetEmbeddedSeedAndKeyBin(const std::string& AName);
  // Writes AName into the "SeedAndKeyDll" variable without installing it again.
  void UpdateSeedAndKeyPath(const std::string& AName);
  // Change handler of "SeedAndKeyDll": a path written from outside (a script,
  // the variable window) is copied into the module directory as "TP_<name>"
  // and installed; a path that cannot be copied restores the previous name.
  void OnSetDllPathChangedEvent(TSystemVar* AVar);

  // The library used for keys: FUserSeedAndKeyDllPath when FSeedAndKeyType is
  // not 0, else FSeedAndKeyDll.
  std::string FValidDLLName() const;
  // Module directory + FSeedAndKeyDll / FEmbededSeedAndKeyLib.
  std::string FRealExternalSeedAndKeyPath() const;
  std::string FRealExternalEmbeddedSeedAndKey() const;
};

// The transport settings of one diagnostic module and bus kind.
class T_TP_Para {
 public:
  int32_t FFormIndex = 0;
  int32_t FChn = 0;
  uint8_t FNAD = 0;
  int32_t FRequestID = 0;
  std::string FRequestIDType = "Standard";
  int32_t FResponseID = 1;
  std::string FResponseIDType = "Standard";
  int32_t FFunctionID = 2;
  std::string FFunctionIDType = "Standard";
  uint8_t FFilledByte = 0xAA;
  int32_t FSTMin = 0;
  bool FEnableUserTxSTMin = false;
  int32_t FTxSTMin = 0;
  int32_t FBlockSize = 0;
  int32_t FFCDelay = 10;
  int32_t FBusType = 0;  // 0 CAN, 1 CAN FD, 2 LIN, 3 DoIP
  int32_t FFDMaxDLC = 15;
  int32_t FFDBrsEnable = 0;
  int32_t FMaxLength = 0xFFF;
  bool FDiagRunWithNormalScheduleTable = false;
  std::string FIPAddressMask = "255.255.0.0";
  std::string FDUTIP = "192.168.1.1";
  int32_t FDUTPort = 13400;
  std::string FTesterIP = "192.168.1.10";
  int32_t FTesterPort = 61795;
  uint16_t FEthRequestID = 0x0E80;
  uint16_t FEthResponseID = 0xE400;
  uint16_t FEthFunctionalRequestID = 0x0042;

  // The stored fields of the record, in the order of the configuration file;
  // each carries the message an editor shows when it refuses a value.
  static const TFieldTable<T_TP_Para>& Fields();

  void SaveIni(TCustomIniFile& AIni, const std::string& ASection) const;
  void LoadIni(const TCustomIniFile& AIni, const std::string& ASection, int32_t AFormIndex);
};
