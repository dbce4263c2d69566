// Input rules of the download configuration editor, free of any UI so the editor
// and the command line share them. Numbers are typed as hexadecimal without a
// prefix: the editor adds the marker itself, so "1000" means 0x1000.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Open-dialog filters.
inline constexpr const char* kDataFileFilter = "Data File|*.hex;*.s19;*.bin;*.mot;*.srec;*.vbf";
inline constexpr const char* kHexViewerFilter =
    "Data File|*.hex;*.s19;*.bin;*.mot;*.srec;*.vbf;*.lombinary;*.TLomDFU";
inline constexpr const char* kSignFileFilter = "sign file|*.sig|any file|*.*";
inline constexpr const char* kCrcFileFilter = "crc file|*.crc|any file|*.*";
inline constexpr const char* kUserCrcLibraryFilter = "user defined crc dll|*.dll";

// Messages of the rules below.
inline constexpr const char* kMsgLengthOfMemoryReset =
    "Length of memory address/size should be more than 0, reset to 4 default";
inline constexpr const char* kMsgMaxFlashBlockInvalid = "Max Size Of Flash Block is invalid";
inline constexpr const char* kMsgRawAddressNotHex =
    "Please input valid hex string address such as 08001000";
inline constexpr const char* kMsgRawAddressRange = "Address is out of range[00000000,FFFFFFFF]";
inline constexpr const char* kMsgAddressRangeInvalid = "Invalid";
inline constexpr const char* kMsgStartAfterEnd = "起始地址不能大于结束地址！";
inline constexpr const char* kMsgFileOfOtherService =
    "Loading a file to different services is prohibited";

// Hexadecimal digits only (blanks around are ignored), at most 16 of them after
// leading zeros; nullopt otherwise. A "$" or "0x" marker is not part of the input.
std::optional<uint64_t> ParseEditorHex(const std::string& AText);

// "Length of Memory Address" / "Length of Memory Size": a value below 1 becomes 4
// and the reset is logged at level 2. True when the value was reset.
bool ValidateLengthOfMemory(int32_t& AValue);

// The flash-block limit: unchecked gives -1; checked, the hex text gives the limit,
// or nullopt with "Max Size Of Flash Block is invalid" in AError.
std::optional<int32_t> ParseMaxFlashBlock(bool AChecked, const std::string& AText,
                                          std::string* AError = nullptr);

// The user maximum block length field: its hex value, or nullopt after clearing
// AText when it is not hex.
std::optional<int32_t> ParseUserMaxBlockLength(std::string& AText);

// The raw-image start address: hex text of at most 4 bytes, most significant first.
// Nullopt with one of the two address messages in AError.
std::optional<uint32_t> ParseRawImageAddress(const std::string& AText, std::string& AError);
// The address as the dialog shows it: eight hex digits.
std::string FormatRawImageAddress(uint32_t AAddress);

// Length shown by the address-range dialog (start and end inclusive): end + 1 -
// start in hex, or "Invalid" when start exceeds end.
std::string AddressRangeLengthText(uint32_t AStart, uint32_t AEnd);
// Accepting the dialog: the range's length, or nullopt with the refusal in AError.
std::optional<uint64_t> AcceptAddressRange(uint32_t AStart, uint32_t AEnd, std::string& AError);

// True (and the refusal logged at level 1) when ANewFile has the base name
// (without directory and extension) of a data file used by another service of the
// same group.
bool IsDataFileOfOtherService(const std::string& ANewFile,
                              const std::vector<std::string>& AOtherServiceFiles);
