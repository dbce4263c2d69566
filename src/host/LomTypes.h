// Basic types shared by the plug-in and its host: calling convention and
// "method of an object" callbacks (a code pointer plus the object it runs on).
#pragma once

#include <cstdint>

#if defined(__i386__)
#define LOM_STDCALL __attribute__((stdcall))
#else
// x86_64 and ARM have one calling convention; the marker documents intent.
#define LOM_STDCALL
#endif

// A method pointer as the host passes it: free function taking the object first.
// Two method pointers are the same listener when both halves are equal.
template <typename Fn>
struct TLomMethod {
  Fn Code = nullptr;
  void* Data = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  friend bool operator==(const TLomMethod& a, const TLomMethod& b) {
    return a.Code == b.Code && a.Data == b.Data;
  }
};

// Result code of every transport and UDS operation (0 = success).
using ISO_TP_RESAULT = uint8_t;
