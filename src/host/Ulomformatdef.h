// Conversions between byte buffers and the hex text shown in grids, logs and
// configuration files, and back from user-typed hex text. Every hex digit
// produced here is upper case and two wide per byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Each character as its code in two hex digits, no separator: "AB" -> "4142".
std::string StrToHexString(const std::string& AText);

// Reads AHexText in pairs from the start; each pair that parses as hex becomes
// one character of that code. Pairs that do not parse are skipped and a final
// odd digit is ignored.
std::string HexStringToStr(const std::string& AHexText);

// Splits AText at every occurrence of ASeparator. The part after the last
// separator is always appended, even when empty, so "" gives one empty string
// and two separators in a row give an empty string between them. An empty
// separator never matches: the result is the whole text.
std::vector<std::string> SplitString(const std::string& AText, const std::string& ASeparator);

// Normalises user-typed hex text into "01 2F AB" form (or "0x01 0x2F 0xAB" with
// AWithPrefix). Tokens are separated by blanks; inside a token every "0x" is
// removed and the rest is read in pairs. A final odd digit becomes a byte of its
// own ("123" -> "12 03") unless AByteAlign drops it. A pair that does not parse
// ends its token and makes the result false; later tokens are still formatted.
bool FormatHexStringData(const std::string& AText, std::string& AResult, bool AByteAlign,
                         bool AWithPrefix);

// Parses hex text (any form FormatHexStringData accepts) into AData. With
// AUpdateText, AText is replaced by its formatted form. False when the text does
// not parse or holds no byte.
bool HexStringToDataArray(std::string& AText, std::vector<uint8_t>& AData, bool AUpdateText);

// Request bytes typed on a command line or a console: byte groups separated by
// blanks, tabs, commas or colons, each group read by the rules of
// HexStringToDataArray ("123" -> 12 03, "1 23" -> 01 23, "0x123" -> 12 03). False
// when a group does not parse or no byte results.
bool HexTextToBytes(const std::string& AText, std::vector<uint8_t>& AData);

// Parses blank-separated or packed hex digit pairs into AData, stopping at the
// first character that is not a hex digit and keeping the bytes read so far; an
// odd final digit is ignored; "0x" is not accepted here. True when at least one
// byte was read; then, with AUpdateText, AText is replaced by those bytes in
// formatted form ("12 34").
bool HexStringToDataArray_ByteAlign(std::string& AText, std::vector<uint8_t>& AData,
                                    bool AUpdateText);

// Each byte as two hex digits followed by one blank: {0x01, 0xAB} -> "01 AB ".
std::string Byte2Hex(const std::vector<uint8_t>& ABytes);

// As Byte2Hex over ACount bytes from ABuffer, each optionally prefixed "0x".
// ACount <= 0 or a null buffer gives the empty text.
std::string ByteBuffer2Hex(const uint8_t* ABuffer, int32_t ACount, bool AWithPrefix);
