// Completion callbacks of the transports.
#pragma once

#include <cstdint>

#include "host/LomTypes.h"

// Single completion callback of an ISO-TP engine (plain procedure):
// (handle, channel, time stamp µs, payload, length, result).
using N_USData_TranslateCompleted_Recall = void(LOM_STDCALL*)(int32_t AHandle, int32_t AChannel,
                                                              uint64_t ATimeUs,
                                                              const uint8_t* APayload,
                                                              uint32_t ALength,
                                                              ISO_TP_RESAULT AResult);

// Completion listener, a method of an object: (handle, channel, bus kind or flag byte,
// source address or 0, identifier or target address, time stamp µs, payload, length, result).
// The payload pointer is valid only during the call.
using N_USData_TranslateCompleted_Recall_ObjFn =
    void(LOM_STDCALL*)(void* AObj, int32_t AHandle, int32_t AChannel, uint8_t AByte,
                       int32_t AAddr1, int32_t AAddr2, uint64_t ATimeUs, const uint8_t* APayload,
                       uint32_t ALength, ISO_TP_RESAULT AResult);
using N_USData_TranslateCompleted_Recall_Obj = TLomMethod<N_USData_TranslateCompleted_Recall_ObjFn>;

// Binds a member function with the listener's arguments (without the object) as a listener.
template <typename T, void (T::*M)(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t,
                                   const uint8_t*, uint32_t, ISO_TP_RESAULT)>
N_USData_TranslateCompleted_Recall_Obj MakeTranslateCompletedListener(T* AObj) {
  N_USData_TranslateCompleted_Recall_Obj l;
  l.Code = [](void* o, int32_t h, int32_t c, uint8_t b, int32_t a1, int32_t a2, uint64_t t,
              const uint8_t* p, uint32_t n, ISO_TP_RESAULT r) {
    (static_cast<T*>(o)->*M)(h, c, b, a1, a2, t, p, n, r);
  };
  l.Data = AObj;
  return l;
}
