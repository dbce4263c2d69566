// System variables of the host: named, typed values in categories
// ("Diagnostic0.TesterIsPresent") that scripts, windows and the plug-in read
// and write. A variable object is shared between its creator and the host's
// manager; every value access is thread-safe. Change handlers run on the
// host's main thread, one call per change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/LomTypes.h"

// Type codes of a system variable.
enum TLIBSystemVarType : int32_t {
  svtInt32 = 0,
  svtUInt32 = 1,
  svtInt64 = 2,
  svtUInt64 = 3,
  svtUInt8Array = 4,
  svtInt32Array = 5,
  svtInt64Array = 6,
  svtDouble = 7,
  svtDoubleArray = 8,
  svtString = 9,
  svtUnknown = 10,
};

// Type name of a code: "Int32" .. "String", "Unknown" for 10, "svtUnknown" above.
std::string SystemVarTypeName(int32_t AType);

class TSystemVar;

// Receives every value change of a variable that belongs to a manager.
class TSystemVarChangeSink {
 public:
  virtual ~TSystemVarChangeSink() = default;
  virtual void VarChanged(const std::shared_ptr<TSystemVar>& AVar) = 0;
};

class TSystemVar : public std::enable_shared_from_this<TSystemVar> {
 public:
  static std::shared_ptr<TSystemVar> Create(const std::string& AName, const std::string& ACategory,
                                            TLIBSystemVarType AType);
  // An independent copy with the same description and value, attached to no manager.
  std::shared_ptr<TSystemVar> Duplicate() const;

  // Description (set before the variable is added to a manager; read any time).
  const std::string& Name() const { return FName; }
  const std::string& Category() const { return FCategory; }
  std::string CompleteName() const { return FCategory + "." + FName; }
  TLIBSystemVarType Type() const { return FType; }
  std::string Comment() const;
  void SetComment(const std::string& AText);
  std::string Owner() const;
  void SetOwner(const std::string& AText);
  bool IsReadOnly() const;
  void SetReadOnly(bool AOn);
  double MinValue() const;
  double MaxValue() const;
  void SetLimits(double AMin, double AMax);
  // printf format of one element in ValueText ("0x%.2x"); empty = decimal.
  std::string DisplayFormat() const;
  void SetDisplayFormat(const std::string& AFormat);

  // Value slots. Int32 and Int64 share the signed slot, UInt32 and UInt64 the
  // unsigned one; writes to 32-bit types keep the low 32 bits. A setter that does
  // not match the type changes nothing and returns false.
  int64_t GetInt() const;
  uint64_t GetUInt() const;
  double GetDouble() const;
  std::vector<uint8_t> GetUInt8Array() const;
  std::vector<int32_t> GetInt32Array() const;
  std::vector<int64_t> GetInt64Array() const;
  std::vector<double> GetDoubleArray() const;
  std::string GetString() const;
  bool SetInt(int64_t AValue);
  bool SetUInt(uint64_t AValue);
  bool SetDouble(double AValue);
  bool SetUInt8Array(std::vector<uint8_t> AValue);
  bool SetInt32Array(std::vector<int32_t> AValue);
  bool SetInt64Array(std::vector<int64_t> AValue);
  bool SetDoubleArray(std::vector<double> AValue);
  bool SetString(std::string AValue);
  // The value in the host's numeric text: integers in decimal (or in the display
  // format), doubles in shortest round-trip form, arrays as elements separated
  // by ",", strings as they are.
  std::string ValueText() const;
  // Parses text of the form ValueText produces (integers also as 0x hex, array
  // elements separated by "," or blanks) into the value. False with a reason
  // when the text does not parse or lies outside the limits (limits apply when
  // minimum < maximum, to numeric scalars and array elements).
  bool SetValueText(const std::string& AText, std::string* AError);

  // Manager linkage: the sink learns of every change until it is detached.
  void AttachSink(TSystemVarChangeSink* ASink);
  void DetachSink(TSystemVarChangeSink* ASink);

 private:
  TSystemVar(std::string AName, std::string ACategory, TLIBSystemVarType AType);
  template <typename F>
  bool Change(bool AMatches, F&& AApply);
  void Notify();

  const std::string FName;
  const std::string FCategory;
  const TLIBSystemVarType FType;

  mutable std::mutex FLock;  // description and value
  std::string FComment;
  std::string FOwner;
  bool FReadOnly = false;
  double FMin = 0;
  double FMax = 0;
  std::string FDisplayFormat;
  int64_t FValueInt = 0;
  uint64_t FValueUInt = 0;
  double FValueDouble = 0;
  std::vector<uint8_t> FValueUInt8Array;
  std::vector<int32_t> FValueInt32Array;
  std::vector<int64_t> FValueInt64Array;
  std::vector<double> FValueDoubleArray;
  std::string FValueString;

  std::mutex FSinkLock;  // taken after FLock is released; never while holding it
  TSystemVarChangeSink* FSink = nullptr;
};

// Change handler: a method of an object, called with the changed variable on
// the host's main thread.
using TSystemVarChangeEventFn = void(LOM_STDCALL*)(void* AObj, TSystemVar* AVar);
using TSystemVarChangeEvent = TLomMethod<TSystemVarChangeEventFn>;

template <typename T, void (T::*M)(TSystemVar*)>
TSystemVarChangeEvent MakeSystemVarChangeEvent(T* AObj) {
  TSystemVarChangeEvent e;
  e.Code = [](void* o, TSystemVar* v) { (static_cast<T*>(o)->*M)(v); };
  e.Data = AObj;
  return e;
}

// The host's system-variable manager. Names are complete names "category.name".
class TSystemVarManager {
 public:
  virtual ~TSystemVarManager() = default;
  // Adds a variable as an internal one (owned by the plug-in). False when a
  // variable of that complete name exists or the name is not valid.
  virtual bool AddInternalVar(const std::shared_ptr<TSystemVar>& AVar) = 0;
  virtual std::shared_ptr<TSystemVar> FindVar(const std::string& ACompleteName) = 0;
  virtual bool DeleteVar(const std::string& ACompleteName) = 0;
  // All variables, or those of one category, sorted by complete name.
  virtual std::vector<std::shared_ptr<TSystemVar>> Vars(const std::string& ACategory = {}) = 0;
  // A handler registered for a complete name is called once for each change of
  // the variable of that name (also one created after registering). After
  // UnregisterChangeEvent returns, the handler is not called again: a call in
  // progress on the main thread is waited for unless the caller is that call.
  virtual bool RegisterChangeEvent(const std::string& ACompleteName,
                                   TSystemVarChangeEvent AHandler) = 0;
  virtual bool UnregisterChangeEvent(const std::string& ACompleteName,
                                     TSystemVarChangeEvent AHandler) = 0;
};

// True when both parts are non-empty and free of control characters and the
// category holds no point and no blank (the complete name splits at its first point).
bool IsValidSystemVarName(const std::string& ACategory, const std::string& AName);
