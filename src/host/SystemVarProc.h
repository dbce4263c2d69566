// Conversion between a system variable, addressed by its complete name
// "category.name", and raw bytes in the machine's byte order (little-endian),
// without scaling. A missing variable logs "<name> not existing" at level 1
// and the call returns false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Smallest unit of the variable's bytes in bits: 32 for Int32, UInt32 and
// Int32Array; 64 for Int64, UInt64, Int64Array, Double and DoubleArray; 8 for
// UInt8Array and String. ABits is 8 before the lookup.
bool GetSystemVarMinBitSize(const std::string& AName, int32_t& ABits);
// True for the array types and String, whose byte size can change.
bool SystemVarSizeIsEditable(const std::string& AName);
// Byte size of the value.
bool GetSystemVarDataSize(const std::string& AName, int32_t& ASize);
// The value as the host's text.
bool GetSystemVarDataString(const std::string& AName, std::string& AText);
// The value's bytes (String: its characters without terminator).
bool GetSystemVarDataArray(const std::string& AName, std::vector<uint8_t>& AData);
// Writes ASize bytes into the variable. Scalars take exactly their size (other
// sizes keep the value and still succeed); arrays take size / element size
// elements; a String takes the bytes with each zero byte as a blank. With
// AApply false only AValueText is produced, on a copy of the variable.
bool SetDataArrayToSystemVar(const std::string& AName, const uint8_t* AData, int32_t ASize,
                             bool AApply, std::string& AValueText);
