#include "database/DBDiagService.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "database/DiagLog.h"
#include "host/Ulomformatdef.h"
#include "services/ServiceCom.h"

// Layout rules of a parameter list. Each parameter starts at its byte
// position (or, marked dynamic, where the previous parameter ended) and bit
// position, relative to the start of its list. A simple value occupies
// ceil((bit position + bits) / 8) bytes, the bits taken from its coded type
// and its value (variable-length types) or the received data. A structure
// occupies its byte size, or else the extent of its parameters. Repeated
// fields hold their items one after the other; a multiplexer holds its
// switch value and the structure of the selected case. Nesting is bounded so
// that a structure that (through references) contains itself is an error.

namespace {
constexpr int kMaxDepth = 32;
constexpr uint32_t kMaxItems = 65536;
constexpr size_t kMaxMessageBytes = 16u << 20;

// The value store of a parameter list (its first parameter that has one).
TPdxDataValue* StoreOf(const TDiagParas& AParams) {
  for (const TDiagPara& p : AParams)
    if (p.FPdxDataValue != nullptr) return p.FPdxDataValue;
  return nullptr;
}

std::unique_lock<std::recursive_mutex> LockValues(const TDiagParas& AParams) {
  if (TPdxDataValue* values = StoreOf(AParams))
    return std::unique_lock<std::recursive_mutex>(values->FLock);
  return {};
}

uint32_t BytesOf(uint32_t ABitPos, uint32_t ABits) {
  const uint64_t bytes = (uint64_t{ABitPos} + ABits + 7) / 8;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// The structure a parameter lays out, if any.
const TDataStructure* StructOf(const TDiagPara& P) {
  if (P.FRealDOPRef.FRealDopStruct) return P.FRealDOPRef.FRealDopStruct;
  return nullptr;
}

const TDiagParas* EnvParamsOf(const TDiagPara& P) {
  if (P.FRealDOPRef.FRealEnvData) return &P.FRealDOPRef.FRealEnvData->FParams;
  if (P.FRealDOPRef.FRealEnvDataDesc && !P.FRealDOPRef.FRealEnvDataDesc->FDynamicEnvDatas.empty())
    return &P.FRealDOPRef.FRealEnvDataDesc->FDynamicEnvDatas.front()->FParams;
  return nullptr;
}

bool TooDeep(int ADepth, const std::string& AName) {
  if (ADepth <= kMaxDepth) return false;
  DBLog("Structure nesting deeper than 32 levels at [",
        AName + "] (a structure that contains itself?)");
  return true;
}

// Count of a repeated field's items from its value text (default: one item,
// or the minimum).
uint32_t ItemCount(TDiagPara& P, std::string_view AKey, uint32_t AMin) {
  std::string v;
  int64_t n = 0;
  if (P.FPdxDataValue != nullptr && P.FPdxDataValue->Get(AKey, v) && TextToInt64(v, n) && n >= 0)
    return static_cast<uint32_t>(std::min<int64_t>(n, kMaxItems));
  return std::max<uint32_t>(AMin, 1);
}

// Grows AOut to at least AEnd bytes; a message never exceeds kMaxMessageBytes
// (positions and counts come from the database file).
bool Reserve(std::vector<uint8_t>& AOut, size_t AEnd) {
  if (AEnd > kMaxMessageBytes) {
    DBLog("Message would exceed 16 MiB: ", std::to_string(AEnd) + " bytes");
    return false;
  }
  // A parameter mostly adds a byte or two: appended one by one (no call).
  if (AEnd - std::min(AEnd, AOut.size()) <= 8)
    while (AOut.size() < AEnd) AOut.push_back(0);
  else
    AOut.resize(AEnd, 0);
  return true;
}

bool Place(std::vector<uint8_t>& AOut, size_t AStart, const std::vector<uint8_t>& ABytes) {
  if (!Reserve(AOut, AStart + ABytes.size())) return false;
  if (!ABytes.empty()) std::memcpy(AOut.data() + AStart, ABytes.data(), ABytes.size());
  return true;
}

// The value keys of one walk. A key lives from the parameter that makes it to
// the end of that parameter's subtree, so keys are kept as a stack: in a
// buffer on the walk's stack frame, and in heap strings only when that is
// full. A key's view stays valid until the stack is released below it.
class TKeyStack {
 public:
  struct TMark {
    size_t FUsed, FSpilled;
  };
  TKeyStack() = default;
  TKeyStack(const TKeyStack&) = delete;
  TKeyStack& operator=(const TKeyStack&) = delete;
  TMark Mark() const { return {FUsed, FSpill.size()}; }
  void Release(TMark AMark) {
    FUsed = AMark.FUsed;
    FSpill.resize(AMark.FSpilled);
  }
  // The key of a parameter: short name, "_", linked table-row name, "_", the
  // parent key.
  std::string_view ParamKey(const TDiagPara& APara, std::string_view AParentKey) {
    return Push({APara.FShortName, "_", APara.FLinkedParentName, "_", AParentKey});
  }
  // The key of item AIndex of a repeated field (item 0 uses the field's key).
  std::string_view ItemKey(std::string_view AKey, uint32_t AIndex) {
    if (AIndex == 0) return AKey;
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, AIndex);
    return Push({AKey, "[", std::string_view(digits, static_cast<size_t>(r.ptr - digits)), "]"});
  }

 private:
  std::string_view Push(std::initializer_list<std::string_view> AParts) {
    size_t n = 0;
    for (std::string_view p : AParts) n += p.size();
    if (n <= sizeof FBuf - FUsed) {
      char* start = FBuf + FUsed;
      char* at = start;
      for (std::string_view p : AParts) {
        if (!p.empty()) std::memcpy(at, p.data(), p.size());
        at += p.size();
      }
      FUsed += n;
      return {start, n};
    }
    auto s = std::make_unique<std::string>();
    s->reserve(n);
    for (std::string_view p : AParts) s->append(p);
    FSpill.push_back(std::move(s));
    return *FSpill.back();
  }
  char FBuf[2048];
  size_t FUsed = 0;
  std::vector<std::unique_ptr<std::string>> FSpill;
};

// Releases the keys made in a scope when it ends.
class TKeyScope {
 public:
  explicit TKeyScope(TKeyStack& AKeys) : FKeys(AKeys), FMark(AKeys.Mark()) {}
  ~TKeyScope() { FKeys.Release(FMark); }
  TKeyScope(const TKeyScope&) = delete;
  TKeyScope& operator=(const TKeyScope&) = delete;

 private:
  TKeyStack& FKeys;
  TKeyStack::TMark FMark;
};

// A byte buffer for the bytes of one nested structure, borrowed from a small
// per-thread pool so that repeated builds do not allocate. Large buffers are
// not kept.
class TScratchBytes {
 public:
  TScratchBytes() {
    std::vector<std::vector<uint8_t>>& pool = Pool();
    if (!pool.empty()) {
      FBytes = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~TScratchBytes() {
    std::vector<std::vector<uint8_t>>& pool = Pool();
    if (FBytes.capacity() <= kKeepBytes && pool.size() < kKeepBuffers) {
      FBytes.clear();
      pool.push_back(std::move(FBytes));
    }
  }
  TScratchBytes(const TScratchBytes&) = delete;
  TScratchBytes& operator=(const TScratchBytes&) = delete;
  std::vector<uint8_t>& operator*() { return FBytes; }

 private:
  static constexpr size_t kKeepBytes = 64u << 10;
  static constexpr size_t kKeepBuffers = 16;
  static std::vector<std::vector<uint8_t>>& Pool() {
    thread_local std::vector<std::vector<uint8_t>> pool;
    return pool;
  }
  std::vector<uint8_t> FBytes;
};

// ---------------------------------------------------------------------------
// Encoding

// State of one build: the value keys, and the value store whose lock the walk
// holds.
struct TEncodeWalk {
  TKeyStack FKeys;
  const TPdxDataValue* FLocked = nullptr;
};

bool EncodeList(TDiagParas& AParams, std::string_view AParentKey, std::vector<uint8_t>& AOut,
                int ADepth, TEncodeWalk& AWalk);

bool EncodeStruct(const TDataStructure& S, std::string_view AKey, std::vector<uint8_t>& AOut,
                  int ADepth, TEncodeWalk& AWalk) {
  if (TooDeep(ADepth, S.FShortName)) return false;
  // Structures are shared records; their parameters' runtime links (table and
  // length keys) are moved only under the value-store lock held by the walk.
  if (!EncodeList(const_cast<TDiagParas&>(S.FParams), AKey, AOut, ADepth + 1, AWalk)) return false;
  return Reserve(AOut, S.FByteSize);
}

bool EncodeItems(const TDataStructure& S, std::string_view AKey, uint32_t ACount,
                 std::vector<uint8_t>& AOut, int ADepth, TEncodeWalk& AWalk) {
  TScratchBytes item;
  for (uint32_t i = 0; i < ACount; ++i) {
    TKeyScope scope(AWalk.FKeys);
    (*item).clear();
    if (!EncodeStruct(S, AWalk.FKeys.ItemKey(AKey, i), *item, ADepth, AWalk)) return false;
    if (!Place(AOut, AOut.size(), *item)) return false;
  }
  return true;
}

// Writes a coded number (a repetition count or a switch value) at ABytePos /
// ABitPos of ABytes, growing them as needed.
bool WriteCodedNumber(const TDataObjectProp& ADop, uint32_t ABytePos, uint32_t ABitPos,
                      double AValue, std::vector<uint8_t>& ABytes) {
  if (!Reserve(ABytes, size_t{ABytePos} + BytesOf(ABitPos, ADop.FDiagCodedType.FBitLength)))
    return false;
  return ADop.FDiagCodedType.ConvertDoubleToDataArray(
      AValue, ABytes.data() + ABytePos, static_cast<uint32_t>(ABytes.size() - ABytePos), ABitPos);
}

// Encodes a simple value in place at AStart of AOut.
bool EncodeSimple(TDiagPara& P, std::string_view AKey, std::vector<uint8_t>& AOut, uint32_t AStart,
                  uint32_t& ALength, TEncodeWalk& AWalk) {
  const TDiagCodedType* ct = P.ValueCodedType();
  if (ct == nullptr) {
    if (P.FXSIType == TABLE_KEY)
      DBLog("GetParItemsPDUSize: StructKeyList has no sub items of : ", P.FLongName);
    else
      DBLog("GetParItemsPDUSize: DopBasic/DopStruct is null of : ", P.FLongName);
    return false;
  }
  // The walk holds its store's lock; a parameter of another store is read
  // under that store's lock.
  std::unique_lock<std::recursive_mutex> other;
  if (P.FPdxDataValue != nullptr && P.FPdxDataValue != AWalk.FLocked)
    other = std::unique_lock<std::recursive_mutex>(P.FPdxDataValue->FLock);
  std::string defaultText;
  const std::string& value = P.ValueText(AKey, defaultText);
  uint32_t bits = 0;
  if (!ct->ValueBitLength(&value, nullptr, 0, P.FBitPosition, bits)) return false;
  ALength = BytesOf(P.FBitPosition, bits);
  if (!Reserve(AOut, size_t{AStart} + ALength)) return false;
  return P.EncodeValueCached(value, AOut.data() + AStart,
                             static_cast<uint32_t>(AOut.size() - AStart), P.FBitPosition);
}

// Encodes one parameter at AStart of AOut; ALength is the bytes it occupies.
bool EncodeParam(TDiagPara& P, std::string_view AKey, std::vector<uint8_t>& AOut, uint32_t AStart,
                 uint32_t& ALength, int ADepth, TEncodeWalk& AWalk) {
  ALength = 0;
  const TRealDataPropRef& r = P.FRealDOPRef;
  if (P.FXSIType == MATCHINE_REQUEST_PARAM) {
    DBLog("Unknown MATCHINE_REQUEST_PARAM to calculate length", LVL_WARNING);
    return false;
  }
  if (P.FXSIType == TABLE_ENTRY) {
    DBLog("Unknown TABLE_ENTRY to calculate length", LVL_WARNING);
    return false;
  }
  const TDataStructure* s = StructOf(P);
  const TDiagParas* env = s ? nullptr : EnvParamsOf(P);
  if (s == nullptr && env == nullptr && r.FRealEndOfPDUFiled == nullptr &&
      r.FRealDynamicLengthField == nullptr && r.FRealMux == nullptr)
    return EncodeSimple(P, AKey, AOut, AStart, ALength, AWalk);
  // Everything else is built apart and then copied into place.
  TScratchBytes scratch;
  std::vector<uint8_t>& bytes = *scratch;
  if (s != nullptr) {
    if (!EncodeStruct(*s, AKey, bytes, ADepth, AWalk)) return false;
  } else if (env != nullptr) {
    if (TooDeep(ADepth, P.FShortName) ||
        !EncodeList(const_cast<TDiagParas&>(*env), AKey, bytes, ADepth + 1, AWalk))
      return false;
  } else if (const TEndOfPDUField* f = r.FRealEndOfPDUFiled) {
    if (f->FRealDopRef == nullptr) {
      DBLog("EndOfPDUFiled[", f->FShortName + "]: Sync Failed", LVL_WARNING);
      return false;
    }
    const uint32_t n = ItemCount(P, AKey, static_cast<uint32_t>(std::max(0, f->FMinNumberOfItems)));
    if (!EncodeItems(*f->FRealDopRef, AKey, n, bytes, ADepth, AWalk)) return false;
  } else if (const TDynamicLengthField* d = r.FRealDynamicLengthField) {
    const TDetermineNumberOfItems& det = d->FDetermineNumberOfItems;
    if (d->FRealBasicStructRef == nullptr || det.FRealDopRef == nullptr) {
      DBLog("Dynamic Length Field [", d->FShortName + "]: Sync Failed", LVL_WARNING);
      return false;
    }
    const uint32_t n = ItemCount(P, AKey, 1);
    if (!Reserve(bytes, d->FOffSet) ||
        !WriteCodedNumber(*det.FRealDopRef, det.FBytePosition, det.FBitPosition, n, bytes))
      return false;
    TScratchBytes items;
    if (!EncodeItems(*d->FRealBasicStructRef, AKey, n, *items, ADepth, AWalk) ||
        !Place(bytes, d->FOffSet, *items))
      return false;
  } else if (const TMux* m = r.FRealMux) {
    const TDataObjectProp* sw = m->FSwitchKey.FRealDopRef;
    if (sw == nullptr) {
      DBLog("SwitchKey of [", m->FShortName + "]: Sync Failed", LVL_WARNING);
      return false;
    }
    std::string caseName;
    const TCase* c = nullptr;
    if (P.FPdxDataValue != nullptr) P.FPdxDataValue->Get(AKey, caseName);
    const std::string_view wanted = TrimBlanks(caseName);
    for (const TCase& k : m->FCases)
      if (caseName.empty() ? c == nullptr : k.FShortName == wanted) c = &k;
    if (c == nullptr && m->FDefaultCase.FRealDOPRef != nullptr &&
        (caseName.empty() || m->FDefaultCase.FShortName == wanted))
      c = &m->FDefaultCase;
    if (c == nullptr || c->FRealDOPRef == nullptr) {
      DBLog("No case [", caseName + "] of multiplexer [" + m->FShortName + "]");
      return false;
    }
    double sv = 0;
    TextToFloat(c->FLowerLimit, sv);
    if (!WriteCodedNumber(*sw, m->FSwitchKey.FBytePosition, m->FSwitchKey.FBitPosition, sv, bytes))
      return false;
    TScratchBytes body;
    if (!EncodeStruct(*c->FRealDOPRef, AKey, *body, ADepth, AWalk) ||
        !Place(bytes, m->CaseBytePosition(), *body))
      return false;
  }
  ALength = static_cast<uint32_t>(bytes.size());
  return Place(AOut, AStart, bytes);
}

bool EncodeList(TDiagParas& AParams, std::string_view AParentKey, std::vector<uint8_t>& AOut,
                int ADepth, TEncodeWalk& AWalk) {
  uint32_t runningEnd = 0;
  for (TDiagPara& p : AParams) {
    const uint32_t start = p.FDynamicBytePosition ? runningEnd : p.FBytePosition;
    uint32_t len = 0;
    TKeyScope scope(AWalk.FKeys);
    if (!EncodeParam(p, AWalk.FKeys.ParamKey(p, AParentKey), AOut, start, len, ADepth, AWalk))
      return false;
    runningEnd = start + len;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding
//
// Node arrays are filled from their first element on and cut to the nodes
// decoded at the end, so a tree decoded again into the same array reuses the
// nodes (and their strings) of the previous decode instead of allocating.

// Node AIndex of ANodes, added when the array is shorter.
TSignalNode& NodeAt(std::vector<TSignalNode>& ANodes, size_t AIndex) {
  if (AIndex < ANodes.size()) return ANodes[AIndex];
  return ANodes.emplace_back();
}

// ByteBuffer2Hex with the "0x" prefix, written into AText's own storage.
void SetPrefixedHex(std::string& AText, const uint8_t* AData, uint32_t ACount) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  AText.resize(size_t{ACount} * 5);
  char* out = AText.data();
  for (uint32_t i = 0; i < ACount; ++i, out += 5) {
    out[0] = '0';
    out[1] = 'x';
    out[2] = kDigits[AData[i] >> 4];
    out[3] = kDigits[AData[i] & 15];
    out[4] = ' ';
  }
}

bool DecodeList(const TDiagParas& AParams, const uint8_t* AData, uint32_t ALength,
                std::vector<TSignalNode>& ANodes, uint32_t& AEnd, int ADepth);

// The value store whose lock this thread's decode walk holds: its parameters
// may use their value caches.
thread_local const TPdxDataValue* tDecodeLocked = nullptr;

class TDecodeLockedScope {
 public:
  explicit TDecodeLockedScope(const TPdxDataValue* AStore) : FSaved(tDecodeLocked) {
    tDecodeLocked = AStore;
  }
  ~TDecodeLockedScope() { tDecodeLocked = FSaved; }
  TDecodeLockedScope(const TDecodeLockedScope&) = delete;
  TDecodeLockedScope& operator=(const TDecodeLockedScope&) = delete;

 private:
  const TPdxDataValue* FSaved;
};

bool DecodeStruct(const TDataStructure& S, const std::string& AName, const uint8_t* AData,
                  uint32_t ALength, TSignalNode& ANode, uint32_t& AUsed, int ADepth) {
  if (TooDeep(ADepth, S.FShortName)) return false;
  uint32_t avail = ALength;
  if (S.FByteSize > 0) {
    if (S.FByteSize > ALength) {
      DBLog("Byte Length of response is less than definition = ",
            std::to_string(S.FByteSize) + " (" + AName + ")");
      return false;
    }
    avail = S.FByteSize;
  }
  uint32_t end = 0;
  SetNodeText(ANode.FSignalName, AName);
  ANode.FUnit.clear();
  if (!DecodeList(S.FParams, AData, avail, ANode.FSubSignals, end, ADepth + 1)) return false;
  AUsed = S.FByteSize > 0 ? S.FByteSize : std::min(end, ALength);
  SetPrefixedHex(ANode.FSignalValue, AData, AUsed);
  return true;
}

// Reads the coded number (a repetition count or a switch value) that ADop lays
// out at ABytePos / ABitPos of the data.
bool ReadCodedNumber(const TDataObjectProp& ADop, uint32_t ABytePos, uint32_t ABitPos,
                     const uint8_t* AData, uint32_t ALength, const std::string& AName,
                     double& AValue) {
  if (ABytePos <= ALength && ADop.FDiagCodedType.ConvertDataArrayToDouble(
                                 AValue, AData + ABytePos, ALength - ABytePos, ABitPos))
    return true;
  DBLog("Byte Length of response is less than definition = ",
        std::to_string(ABytePos + 1) + " (" + AName + ")");
  return false;
}

bool DecodeParam(const TDiagPara& P0, const uint8_t* AData, uint32_t ALength, TSignalNode& ANode,
                 uint32_t& AUsed, int ADepth) {
  // The walk holds the value-store lock; table and length keys move shared links.
  TDiagPara& P = const_cast<TDiagPara&>(P0);
  AUsed = 0;
  ANode.FUnit.clear();
  const TRealDataPropRef& r = P.FRealDOPRef;
  if (const TDataStructure* s = StructOf(P))
    return DecodeStruct(*s, P.FLongName, AData, ALength, ANode, AUsed, ADepth);
  if (const TDiagParas* env = EnvParamsOf(P)) {
    uint32_t end = 0;
    SetNodeText(ANode.FSignalName, P.FLongName);
    if (TooDeep(ADepth, P.FShortName) ||
        !DecodeList(*env, AData, ALength, ANode.FSubSignals, end, ADepth + 1))
      return false;
    AUsed = std::min(end, ALength);
    SetPrefixedHex(ANode.FSignalValue, AData, AUsed);
    return true;
  }
  if (const TEndOfPDUField* f = r.FRealEndOfPDUFiled) {
    if (f->FRealDopRef == nullptr) {
      DBLog("EndOfPDUFiled[", f->FShortName + "]: Sync Failed", LVL_WARNING);
      return false;
    }
    SetNodeText(ANode.FSignalName, P.FLongName);
    uint32_t pos = 0, count = 0;
    const uint32_t max =
        f->FMaxNumberOfItems > 0 ? static_cast<uint32_t>(f->FMaxNumberOfItems) : kMaxItems;
    while (pos < ALength && count < max) {
      uint32_t used = 0;
      if (!DecodeStruct(*f->FRealDopRef, f->FRealDopRef->FLongName, AData + pos, ALength - pos,
                        NodeAt(ANode.FSubSignals, count), used, ADepth))
        return false;
      ++count;
      if (used == 0) break;  // an empty item would repeat forever
      pos += used;
    }
    ANode.FSubSignals.resize(count);
    if (f->FMinNumberOfItems > 0 && count < static_cast<uint32_t>(f->FMinNumberOfItems)) {
      DBLog("EndOfPDUFiled[", f->FShortName + "]: " + std::to_string(count) + " items, at least " +
                                  std::to_string(f->FMinNumberOfItems) + " expected");
      return false;
    }
    AUsed = pos;
    ANode.FSignalValue = std::to_string(count);
    return true;
  }
  if (const TDynamicLengthField* d = r.FRealDynamicLengthField) {
    const TDetermineNumberOfItems& det = d->FDetermineNumberOfItems;
    if (d->FRealBasicStructRef == nullptr || det.FRealDopRef == nullptr) {
      DBLog("Dynamic Length Field [", d->FShortName + "]: Sync Failed", LVL_WARNING);
      return false;
    }
    double n = 0;
    if (!ReadCodedNumber(*det.FRealDopRef, det.FBytePosition, det.FBitPosition, AData, ALength,
                         P.FLongName, n))
      return false;
    if (d->FOffSet > ALength || n < 0 || n > kMaxItems) {
      DBLog("Dynamic Length Field [",
            d->FShortName + "]: item count " + FloatToText(n) + " does not fit the data");
      return false;
    }
    SetNodeText(ANode.FSignalName, P.FLongName);
    ANode.FSignalValue = FloatToText(n);
    uint32_t pos = d->FOffSet;
    const uint32_t count = static_cast<uint32_t>(n);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t used = 0;
      if (!DecodeStruct(*d->FRealBasicStructRef, d->FRealBasicStructRef->FLongName, AData + pos,
                        ALength - pos, NodeAt(ANode.FSubSignals, i), used, ADepth))
        return false;
      pos += used;
    }
    ANode.FSubSignals.resize(count);
    AUsed = pos;
    return true;
  }
  if (const TMux* m = r.FRealMux) {
    const TSwitchKey& sk = m->FSwitchKey;
    if (sk.FRealDopRef == nullptr) {
      DBLog("SwitchKey of [", m->FShortName + "]: Sync Failed", LVL_WARNING);
      return false;
    }
    double sv = 0;
    if (!ReadCodedNumber(*sk.FRealDopRef, sk.FBytePosition, sk.FBitPosition, AData, ALength,
                         P.FLongName, sv))
      return false;
    const TCase* c = m->FindCase(sv);
    if (c == nullptr || c->FRealDOPRef == nullptr) {
      DBLog("No case of multiplexer [", m->FShortName + "] for switch value " + FloatToText(sv));
      return false;
    }
    const uint32_t at = m->CaseBytePosition();
    if (at > ALength) {
      DBLog("Byte Length of response is less than definition = ", std::to_string(at));
      return false;
    }
    // The case's members become this node's children; its name and value
    // are the multiplexer's and the case's.
    uint32_t used = 0;
    if (!DecodeStruct(*c->FRealDOPRef, c->FShortName, AData + at, ALength - at, ANode, used,
                      ADepth))
      return false;
    SetNodeText(ANode.FSignalName, P.FLongName);
    ANode.FSignalValue = c->FShortName;
    AUsed = at + used;
    return true;
  }
  // A simple value.
  ANode.FSubSignals.clear();
  if (!(P.FPdxDataValue != nullptr && P.FPdxDataValue == tDecodeLocked
            ? P.DecodeValueCached(ANode, AData, ALength, P.FBitPosition)
            : P.GetSignalArrayWithOutSubItems(ANode, AData, ALength, P.FBitPosition)))
    return false;
  if (r.FRealDopBasic != nullptr) SetNodeText(ANode.FUnit, r.FRealDopBasic->UnitText());
  if (P.FXSIType == MATCHINE_REQUEST_PARAM) {
    AUsed = P.FByteLength;
    return true;
  }
  const TDiagCodedType* ct = P.ValueCodedType();
  uint32_t bits = 0;
  if (ct == nullptr || !ct->ValueBitLength(nullptr, AData, ALength, P.FBitPosition, bits))
    return false;
  AUsed = std::min(BytesOf(P.FBitPosition, bits), ALength);
  return true;
}

// Decodes AParams into ANodes (see above: ANodes ends with exactly the nodes
// decoded, also when a parameter fails).
bool DecodeList(const TDiagParas& AParams, const uint8_t* AData, uint32_t ALength,
                std::vector<TSignalNode>& ANodes, uint32_t& AEnd, int ADepth) {
  uint32_t runningEnd = 0;
  AEnd = 0;
  size_t count = 0;
  ANodes.reserve(AParams.size());
  for (const TDiagPara& p : AParams) {
    const uint32_t start = p.FDynamicBytePosition ? runningEnd : p.FBytePosition;
    const uint32_t at = std::min(start, ALength);
    uint32_t used = 0;
    if (!DecodeParam(p, AData + at, ALength - at, NodeAt(ANodes, count), used, ADepth)) {
      ANodes.resize(count);
      return false;
    }
    ++count;
    runningEnd = start + used;
    AEnd = std::max(AEnd, runningEnd);
  }
  ANodes.resize(count);
  return true;
}

void CollectItems(TDiagParas& AParams, const std::string& AParentKey, int32_t ADepth,
                  std::vector<TDBParamItem>& AItems) {
  if (ADepth > kMaxDepth) return;
  for (TDiagPara& p : AParams) {
    const std::string key = DBParamKey(p, AParentKey);
    AItems.push_back({key, &p, ADepth});
    if (const TDataStructure* s = StructOf(p))
      CollectItems(const_cast<TDiagParas&>(s->FParams), key, ADepth + 1, AItems);
  }
}
}  // namespace

// ---------------------------------------------------------------------------

std::string DBParamKey(const TDiagPara& APara, const std::string& AParentKey) {
  std::string k;
  k.reserve(APara.FShortName.size() + APara.FLinkedParentName.size() + AParentKey.size() + 2);
  k += APara.FShortName;
  k += '_';
  k += APara.FLinkedParentName;
  k += '_';
  k += AParentKey;
  return k;
}

bool SetDBParamValue(TDiagPara& APara, const std::string& AKey, const std::string& AValue,
                     std::string* AWhy) {
  const std::string refusal = "'" + AValue + "' is no valid value of " + DBParamName(APara);
  TPdxDataValue* store = APara.FPdxDataValue;
  if (store == nullptr) {
    if (AWhy != nullptr) *AWhy = refusal;
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(store->FLock);
  // A text no check can store marks whether SetValue stored anything.
  static const std::string kRefused = std::string(1, '\0') + "refused";
  std::string old;
  if (!store->Get(AKey, old)) old = APara.GetValue(AKey);  // the default
  std::vector<TDBLogCapture::TLine> notes;
  bool stored = false;
  {
    TDBLogCapture capture;
    store->Set(AKey, kRefused);
    APara.SetValue(AKey, AValue);
    std::string now;
    stored = store->Get(AKey, now) && now != kRefused;
    notes = std::move(capture.FLines);
  }
  // A table key keeps a text that selects no row, but says so as an error.
  const bool refused =
      !stored || std::any_of(notes.begin(), notes.end(),
                             [](const TDBLogCapture::TLine& L) { return L.FLevel == LVL_ERROR; });
  if (!refused) {
    for (TDBLogCapture::TLine& n : notes) vLog(n.FText, n.FLevel);
    return true;
  }
  {
    // The old value again, with the row of a table key it selected.
    TDBLogQuiet quiet;
    APara.SetValue(AKey, old);
    store->Set(AKey, old);
  }
  if (AWhy != nullptr) {
    *AWhy = refusal;
    for (size_t i = 0; i < notes.size(); ++i) *AWhy += (i == 0 ? ": " : "; ") + notes[i].FText;
  }
  return false;
}

const std::string& DBParamName(const TDiagPara& APara) {
  return APara.FLongName.empty() ? APara.FShortName : APara.FLongName;
}

std::string DBItemKey(const std::string& AKey, uint32_t AIndex) {
  return AIndex == 0 ? AKey : AKey + "[" + std::to_string(AIndex) + "]";
}

bool SyncSignalToPDUDataArray(TDiagParas& AParams, const std::string& AParentKey,
                              std::vector<uint8_t>& AData) {
  auto lock = LockValues(AParams);
  TEncodeWalk walk;
  walk.FLocked = lock ? StoreOf(AParams) : nullptr;
  AData.clear();
  return EncodeList(AParams, AParentKey, AData, 0, walk);
}

bool SyncPDUDataArrayToSignal(TDiagParas& AParams, const uint8_t* AData, uint32_t ALength,
                              std::vector<TSignalNode>& ANodes) {
  auto lock = LockValues(AParams);
  TDecodeLockedScope locked(lock ? StoreOf(AParams) : nullptr);
  uint32_t end = 0;
  return DecodeList(AParams, AData, ALength, ANodes, end, 0);
}

bool GetParItemsPDUSize(bool AFromText, TDiagParas& AParams, uint32_t& ASize, uint32_t AAvailable,
                        const std::string& AParentKey) {
  (void)AFromText;
  (void)AAvailable;
  std::vector<uint8_t> scratch;
  const bool ok = SyncSignalToPDUDataArray(AParams, AParentKey, scratch);
  ASize = static_cast<uint32_t>(scratch.size());
  return ok;
}

bool GetParStartByteIndex(bool AFromText, TDiagPara& APara, const std::string& AKey,
                          uint32_t AOffset, uint32_t& ABitPos, uint32_t& AByteLength,
                          uint32_t& AStartByte) {
  (void)AFromText;
  std::unique_lock<std::recursive_mutex> lock;
  if (APara.FPdxDataValue != nullptr)
    lock = std::unique_lock<std::recursive_mutex>(APara.FPdxDataValue->FLock);
  AStartByte = APara.FDynamicBytePosition ? AOffset : APara.FBytePosition;
  ABitPos = APara.FBitPosition;
  AByteLength = 0;
  if (APara.FXSIType == MATCHINE_REQUEST_PARAM) return true;
  std::vector<uint8_t> scratch;
  TEncodeWalk walk;
  walk.FLocked = APara.FPdxDataValue;
  return EncodeParam(APara, AKey, scratch, 0, AByteLength, 0, walk);
}

uint32_t GetParItemsNum(const TDiagParas& AParams) {
  std::vector<TDBParamItem> items;
  CollectItems(const_cast<TDiagParas&>(AParams), "", 0, items);
  return static_cast<uint32_t>(items.size());
}

TDiagPara* GetParItemsByIndex(TDiagParas& AParams, uint32_t AIndex, uint32_t& ACounter,
                              std::string& AKey) {
  std::vector<TDBParamItem> items;
  CollectItems(AParams, AKey, 0, items);
  ACounter = static_cast<uint32_t>(items.size());
  if (AIndex >= items.size()) return nullptr;
  AKey = items[AIndex].FKey;
  return items[AIndex].FPara;
}

std::string GetPDUDataArrayStr(const std::vector<uint8_t>& AData, bool AWithPrefix) {
  std::string s;
  s.reserve(AData.size() * (AWithPrefix ? 5 : 3));
  char buf[8];
  for (uint8_t b : AData) {
    std::snprintf(buf, sizeof buf, AWithPrefix ? "0x%.2x " : "%.2x ", b);
    s += buf;
  }
  return s;
}

// ---------------------------------------------------------------------------

void TDBDiagService::iniData1(const std::string& AGUID, TGeneralReqAndRes* ARequest,
                              const std::vector<TGeneralReqAndRes*>& APos,
                              const std::vector<TGeneralReqAndRes*>& ANeg) {
  FServiceGUID = AGUID;
  FRequest = ARequest;
  FPosResponses = APos;
  FNegResponses = ANeg;
}

void TDBDiagService::IniFromDiagService(const TDiagService& AService) {
  iniData1(AService.FID, AService.FRequest, AService.FPosResponses, AService.FNegResponses);
  FServiceCode = AService.FServiceID;
  FServiceName = AService.FLongName;
}

void TDBDiagService::CopyDataTo(TDBServiceBody& ABody) const {
  // Bodies are made by this floor's factory only.
  auto& ATarget = static_cast<TDBDiagService&>(ABody);
  ATarget.FRequest = FRequest;
  ATarget.FServiceGUID = FServiceGUID;
  ATarget.FUDSTypeIndex = FUDSTypeIndex;
  ATarget.FPosResponses = FPosResponses;
  ATarget.FNegResponses = FNegResponses;
}

bool TDBDiagService::GetRequestDataArray(std::vector<uint8_t>& AData) {
  AData.clear();
  if (FRequest == nullptr) {
    DBLog("Service has no request: ", FServiceName.empty() ? FServiceGUID : FServiceName);
    return false;
  }
  if (!SyncSignalToPDUDataArray(FRequest->FParams, FServiceGUID, AData)) return false;
  FDBReqByteArray = AData;
  return true;
}

bool TDBDiagService::ParserDataArray(bool AIsRequest, const uint8_t* AData, uint32_t ALength,
                                     std::vector<TSignalNode>& ANodes) {
  TGeneralReqAndRes* def = nullptr;
  if (AIsRequest)
    def = FRequest;
  else if (ALength > 0 && AData[0] == 0x7F)
    def = FNegResponses.empty() ? nullptr : FNegResponses.front();
  else
    def = FPosResponses.empty() ? nullptr : FPosResponses.front();
  if (def == nullptr) {
    ANodes.clear();
    return false;
  }
  return SyncPDUDataArrayToSignal(def->FParams, AData, ALength, ANodes);
}

void TDBDiagService::PrepareRequestView(std::vector<TDBParamItem>& AItems) {
  AItems.clear();
  if (FRequest == nullptr) return;
  auto lock = LockValues(FRequest->FParams);
  CollectItems(FRequest->FParams, FServiceGUID, 0, AItems);
}

// ---------------------------------------------------------------------------
// The database bodies inside configured services

TDBDiagService* DBDiagServiceOf(const TServiceCom& AService) {
  // Every body of a configured service comes from this floor's factory.
  return static_cast<TDBDiagService*>(AService.FDBService.get());
}

bool SyncDiagDBData(TServiceCom& AService, const TDiagService& ADef) {
  TDBDiagService* body = DBDiagServiceOf(AService);
  if (body == nullptr) return false;
  AService.SetServiceCode(ADef.FServiceID);
  AService.SetServiceName(ADef.FLongName);
  AService.SetIsFunctionID(ADef.FAddressing == E_FUNCTIONAL);
  AService.SetAddressing(ADef.FAddressing);
  AService.SetGUID(ADef.FID);
  body->iniData1(AService.GetGUID(), ADef.FRequest, ADef.FPosResponses, ADef.FNegResponses);
  return true;
}
