/*
 * Looks up a system variable by complete name through the host's manager and moves its value to or
 * from raw bytes copied in memory order. Each entry point first calls FindVar, which logs and
 * returns null when the host, manager or variable is missing. The byte layout follows the
 * variable's type code: fixed sizes for scalars, element size times count for arrays, and one byte
 * per character for strings. SetDataArrayToSystemVar can work on a Duplicate, which produces the
 * resulting text without changing the shared variable or notifying anyone.
 */
#include "host/SystemVarProc.h"

#include <cstring>
#include <memory>

#include "host/HostServices.h"
#include "host/SystemVar.h"

namespace {

std::shared_ptr<TSystemVar> FindVar(const std::string& AName, bool ATranslate = false) {
  THostServices* h = LomHost();
  TSystemVarManager* m = h != nullptr ? h->SystemVarManager() : nullptr;
  // A missing host or manager counts as a missing variable.
  std::shared_ptr<TSystemVar> var = m != nullptr ? m->FindVar(AName) : nullptr;
  if (!var) {
    // Only GetSystemVarMinBitSize asks for the translated message.
    vLog(AName + " " + (ATranslate ? vLang.GetLang("not existing") : std::string("not existing")),
         LVL_ERROR);
  }
  return var;
}

template <typename T>
std::vector<uint8_t> BytesOf(const T* AItems, size_t ACount) {
  std::vector<uint8_t> out(ACount * sizeof(T));
  // The bytes are copied in the machine's own order. A count of 0 gives an empty vector without
  // touching AItems.
  if (!out.empty()) std::memcpy(out.data(), AItems, out.size());
  return out;
}

template <typename T>
std::vector<T> ItemsOf(const uint8_t* AData, size_t ACount) {
  std::vector<T> out(ACount);
  // The caller must supply at least ACount * sizeof(T) bytes.
  if (ACount > 0) std::memcpy(out.data(), AData, ACount * sizeof(T));
  return out;
}

template <typename T>
T ScalarOf(const uint8_t* AData) {
  T v;
  // memcpy reads from a byte buffer that need not be aligned for T.
  std::memcpy(&v, AData, sizeof(T));
  return v;
}

}  // namespace

bool GetSystemVarMinBitSize(const std::string& AName, int32_t& ABits) {
  // It is set before the lookup, so a missing or Unknown variable leaves 8.
  ABits = 8;
  auto var = FindVar(AName, true);
  if (!var) return false;
  switch (var->Type()) {
    case svtInt32:
    case svtUInt32:
    case svtInt32Array:
      ABits = 32;
      return true;
    case svtInt64:
    case svtUInt64:
    case svtInt64Array:
    case svtDouble:
    case svtDoubleArray:
      ABits = 64;
      return true;
    case svtUInt8Array:
    case svtString:
      ABits = 8;
      return true;
    default:
      return false;
  }
}

bool SystemVarSizeIsEditable(const std::string& AName) {
  auto var = FindVar(AName);
  if (!var) return false;
  switch (var->Type()) {
    case svtUInt8Array:
    case svtInt32Array:
    case svtInt64Array:
    case svtDoubleArray:
    case svtString:
      return true;
    default:
      return false;
  }
}

bool GetSystemVarDataSize(const std::string& AName, int32_t& ASize) {
  ASize = 0;
  auto var = FindVar(AName);
  if (!var) return false;
  switch (var->Type()) {
    case svtInt32:
    case svtUInt32:
      ASize = 4;
      return true;
    case svtInt64:
    case svtUInt64:
    case svtDouble:
      ASize = 8;
      return true;
    case svtUInt8Array:
      // Sizes are element count times element width and are narrowed to int32_t.
      ASize = static_cast<int32_t>(var->GetUInt8Array().size());
      return true;
    case svtInt32Array:
      ASize = static_cast<int32_t>(var->GetInt32Array().size() * 4);
      return true;
    case svtInt64Array:
      ASize = static_cast<int32_t>(var->GetInt64Array().size() * 8);
      return true;
    case svtDoubleArray:
      ASize = static_cast<int32_t>(var->GetDoubleArray().size() * 8);
      return true;
    case svtString:
      ASize = static_cast<int32_t>(var->GetString().size());
      return true;
    default:
      return false;
  }
}

bool GetSystemVarDataString(const std::string& AName, std::string& AText) {
  auto var = FindVar(AName);
  if (!var) return false;
  AText = var->ValueText();
  return true;
}

bool GetSystemVarDataArray(const std::string& AName, std::vector<uint8_t>& AData) {
  AData.clear();
  auto var = FindVar(AName);
  if (!var) return false;
  switch (var->Type()) {
    case svtInt32: {
      // The signed slot holds the sign-extended 32-bit value, so narrowing it gives back the
      // stored Int32.
      const int32_t v = static_cast<int32_t>(var->GetInt());
      AData = BytesOf(&v, 1);
      return true;
    }
    case svtUInt32: {
      const uint32_t v = static_cast<uint32_t>(var->GetUInt());
      AData = BytesOf(&v, 1);
      return true;
    }
    case svtInt64: {
      const int64_t v = var->GetInt();
      AData = BytesOf(&v, 1);
      return true;
    }
    case svtUInt64: {
      const uint64_t v = var->GetUInt();
      AData = BytesOf(&v, 1);
      return true;
    }
    case svtDouble: {
      const double v = var->GetDouble();
      AData = BytesOf(&v, 1);
      return true;
    }
    case svtUInt8Array:
      AData = var->GetUInt8Array();
      return true;
    case svtInt32Array: {
      const auto v = var->GetInt32Array();
      AData = BytesOf(v.data(), v.size());
      return true;
    }
    case svtInt64Array: {
      const auto v = var->GetInt64Array();
      AData = BytesOf(v.data(), v.size());
      return true;
    }
    case svtDoubleArray: {
      const auto v = var->GetDoubleArray();
      AData = BytesOf(v.data(), v.size());
      return true;
    }
    case svtString: {
      const std::string s = var->GetString();
      // The characters are copied without a terminating zero.
      AData.assign(s.begin(), s.end());
      return true;
    }
    default:
      return false;
  }
}

bool SetDataArrayToSystemVar(const std::string& AName, const uint8_t* AData, int32_t ASize,
                             bool AApply, std::string& AValueText) {
  auto found = FindVar(AName);
  if (!found) return false;
  // An unknown type is refused before any copy is made.
  if (found->Type() >= svtUnknown) return false;
  // Without apply the conversion runs on a copy that no one else sees.
  std::shared_ptr<TSystemVar> var = AApply ? found : found->Duplicate();
  // A null pointer or a size of zero or less is treated as no bytes.
  const size_t size = (AData != nullptr && ASize > 0) ? static_cast<size_t>(ASize) : 0;
  switch (var->Type()) {
    case svtInt32:
      // A scalar with the wrong size keeps its value, yet the call still returns true with the
      // current text.
      if (size == 4) var->SetInt(ScalarOf<int32_t>(AData));
      break;
    case svtUInt32:
      if (size == 4) var->SetUInt(ScalarOf<uint32_t>(AData));
      break;
    case svtInt64:
      if (size == 8) var->SetInt(ScalarOf<int64_t>(AData));
      break;
    case svtUInt64:
      if (size == 8) var->SetUInt(ScalarOf<uint64_t>(AData));
      break;
    case svtDouble:
      if (size == 8) var->SetDouble(ScalarOf<double>(AData));
      break;
    case svtUInt8Array:
      var->SetUInt8Array(ItemsOf<uint8_t>(AData, size));
      break;
    case svtInt32Array:
      // The count rounds down, so 10 bytes give two Int32 elements and the last 2 bytes are
      // ignored.
      var->SetInt32Array(ItemsOf<int32_t>(AData, size / 4));
      break;
    case svtInt64Array:
      var->SetInt64Array(ItemsOf<int64_t>(AData, size / 8));
      break;
    case svtDoubleArray:
      var->SetDoubleArray(ItemsOf<double>(AData, size / 8));
      break;
    case svtString: {
      std::string text(reinterpret_cast<const char*>(AData), size);
      for (char& c : text) {
        // Zero bytes become blanks, so "a\0b" is stored as "a b".
        if (c == '\0') c = ' ';
      }
      var->SetString(std::move(text));
      break;
    }
    default:
      return false;
  }
  // The text comes from the variable that was changed: the real one when applying, otherwise the
  // copy.
  AValueText = var->ValueText();
  return true;
}
