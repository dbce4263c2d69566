// Reading and writing numbers as text, the same way everywhere a user or a
// file gives them: configuration files, system variables, parameter values.
#pragma once

#include <cstdint>
#include <string>

// AText without blanks, tabs and line ends at either end.
std::string TrimText(const std::string& AText);

// Whole-number text after trimming: an optional sign, then decimal digits, or
// hexadecimal digits after "0x" or "$". False for anything else and for
// magnitudes beyond 64 bits.
bool ParseWholeNumber(const std::string& AText, bool& ANegative, uint64_t& AMagnitude);
// As ParseWholeNumber, limited to the range of a signed 64-bit integer.
bool ParseInt64Text(const std::string& AText, int64_t& AValue);
// Floating-point text after trimming, with a point as decimal separator; false
// for anything else and for values that are not finite.
bool ParseRealText(const std::string& AText, double& AValue);
// The shortest text that reads back as the same value.
std::string RealText(double AValue);
std::string RealText(float AValue);
