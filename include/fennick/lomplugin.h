/*
 * The contract between the host application and a plug-in package: the package
 * description and its windows, the host's script-service records handed over at
 * mini-program start, and the five entry points the host resolves by name.
 * C-compatible; the host and the package both include it.
 */
#ifndef FENNICK_LOMPLUGIN_H
#define FENNICK_LOMPLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
#define LOMPLUGIN_STDCALL __attribute__((stdcall))
#else
#define LOMPLUGIN_STDCALL
#endif

#if defined(__GNUC__)
#define LOMPLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define LOMPLUGIN_EXPORT
#endif

#ifdef __cplusplus
#define LOMPLUGIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define LOMPLUGIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Package description ------------------------------------------------ */

#define LOM_PLUGIN_KIND_PACKAGE 1
#define LOM_PLUGIN_FORM_COUNT 4

/* One window the package offers. Texts belong to the package and stay valid
 * until it is unloaded. */
typedef struct TPluginFormInfo {
  const char* FClassName;
  const char* FCategory;
  const char* FPackageFile;
  const char* FCaption;
  int32_t FReserved; /* always 0 */
} TPluginFormInfo;

/* Registers / unregisters the package's window classes with the host's form
 * manager; false on a refusal. */
typedef bool(LOMPLUGIN_STDCALL* TLomFormsProc)(void);

typedef struct TLomPluginInfo {
  int32_t FKind; /* LOM_PLUGIN_KIND_PACKAGE */
  const char* FName;
  const char* FDescription;
  const char* FVersion;
  const char* FFileVersion; /* version of the package file itself */
  TPluginFormInfo FForms[LOM_PLUGIN_FORM_COUNT];
  int32_t FReserved;         /* always 0 */
  const char* FReservedText; /* always "" */
  TLomFormsProc FRegisterForms;
  TLomFormsProc FUnregisterForms;
} TLomPluginInfo;

/* ---- Script-service records ----------------------------------------------- */

/* Returned by the package's wrappers when a record has no host object. */
#define LOM_ERR_NO_HOST_OBJECT 82

#define LOM_APP_RECORD_SIZE 4216
#define LOM_COM_RECORD_SIZE 4128
#define LOM_TEST_RECORD_SIZE 4028
#define LOM_APP_RECORD_OFFSET 0
#define LOM_COM_RECORD_OFFSET 4216
#define LOM_TEST_RECORD_OFFSET 8344
/* Size of the whole configuration block; announced as "struct_size_app". */
#define LOM_CONFIGURATION_SIZE 24372

struct TLIBCAN;   /* host classic CAN frame record, 24 bytes */
struct TLIBCANFD; /* host CAN FD frame record, 80 bytes */

/* Each record starts with the host object, followed by the host's functions;
 * every function takes the host object first. The rest of each record is
 * reserved for functions of later hosts. Packed to 4 so that the records have
 * exactly their announced sizes and offsets. */
#pragma pack(push, 4)

/* Application services. */
typedef struct TLomApp {
  void* FObj;
  /* Writes one line to the host log; levels 1 error .. 5 information. 0 = done. */
  int32_t(LOMPLUGIN_STDCALL* FLog)(void* AObj, const char* AText, int32_t ALevel);
  /* Host time in microseconds. 0 = done. */
  int32_t(LOMPLUGIN_STDCALL* FGetTimeUs)(void* AObj, int64_t* ATimeUs);
  uint8_t FReserved[LOM_APP_RECORD_SIZE - 3 * sizeof(void*)];
} TLomApp;

/* Bus communication. 0 = the frame was queued, anything else = refused. */
typedef struct TLomCOM {
  void* FObj;
  int32_t(LOMPLUGIN_STDCALL* FTransmitCANAsync)(void* AObj, const struct TLIBCAN* AMsg);
  int32_t(LOMPLUGIN_STDCALL* FTransmitCANFDAsync)(void* AObj, const struct TLIBCANFD* AMsg);
  uint8_t FReserved[LOM_COM_RECORD_SIZE - 3 * sizeof(void*)];
} TLomCOM;

/* Test services. */
typedef struct TLomTest {
  void* FObj;
  /* Writes one line to the host's test report; levels as for FLog. 0 = done. */
  int32_t(LOMPLUGIN_STDCALL* FLog)(void* AObj, const char* AText, int32_t ALevel);
  uint8_t FReserved[LOM_TEST_RECORD_SIZE - 2 * sizeof(void*)];
} TLomTest;

/* The block handed to initialize_miniprogram. */
typedef struct TLomhostConfiguration {
  TLomApp FApp;
  TLomCOM FCOM;
  TLomTest FTest;
  uint8_t FReserved[LOM_CONFIGURATION_SIZE - LOM_APP_RECORD_SIZE - LOM_COM_RECORD_SIZE -
                    LOM_TEST_RECORD_SIZE];
} TLomhostConfiguration;

#pragma pack(pop)

LOMPLUGIN_STATIC_ASSERT(sizeof(TLomApp) == LOM_APP_RECORD_SIZE, "TLomApp size");
LOMPLUGIN_STATIC_ASSERT(sizeof(TLomCOM) == LOM_COM_RECORD_SIZE, "TLomCOM size");
LOMPLUGIN_STATIC_ASSERT(sizeof(TLomTest) == LOM_TEST_RECORD_SIZE, "TLomTest size");
LOMPLUGIN_STATIC_ASSERT(offsetof(TLomhostConfiguration, FApp) == LOM_APP_RECORD_OFFSET,
                        "TLomApp offset");
LOMPLUGIN_STATIC_ASSERT(offsetof(TLomhostConfiguration, FCOM) == LOM_COM_RECORD_OFFSET,
                        "TLomCOM offset");
LOMPLUGIN_STATIC_ASSERT(offsetof(TLomhostConfiguration, FTest) == LOM_TEST_RECORD_OFFSET,
                        "TLomTest offset");
LOMPLUGIN_STATIC_ASSERT(sizeof(TLomhostConfiguration) == LOM_CONFIGURATION_SIZE,
                        "TLomhostConfiguration size");

/* ---- Abilities and API document ------------------------------------------- */

/* Version of this contract, announced as the "check_mp_internal" version. */
#define LOM_MP_INTERFACE_VERSION "2020.10.7.272"

/* Sizes of the shared records, announced as "check_mp_internal" struct sizes. */
#define LOM_STRUCT_SIZE_TCAN 24
#define LOM_STRUCT_SIZE_TCANFD 80
#define LOM_STRUCT_SIZE_TLIN 23
#define LOM_STRUCT_SIZE_MPVAR 12
#define LOM_STRUCT_SIZE_LOM_MAPPING 89
#define LOM_STRUCT_SIZE_SYSTEM_VAR_DEF 149

/* Announces one ability: (host object, group, kind, name, value, text). The
 * value is a number or a code address. False refuses it. */
typedef bool(LOMPLUGIN_STDCALL* TLomRegisterAbility)(void* AObj, const char* AGroup,
                                                     const char* AKind, const char* AName,
                                                     intptr_t AValue, const char* AText);

/* Documents one script function: (host object, name, package, description,
 * example, parameter count). */
typedef void(LOMPLUGIN_STDCALL* TLomAddFunctionDoc)(void* AObj, const char* AName,
                                                    const char* APackage, const char* ADescription,
                                                    const char* AExample, int32_t AParaCount);
/* Documents one parameter: (host object, index from 0, function name,
 * parameter name, const flag, type text, description). */
typedef void(LOMPLUGIN_STDCALL* TLomAddParameterDoc)(void* AObj, int32_t AIndex,
                                                     const char* AFunctionName,
                                                     const char* AParaName, int32_t AIsConst,
                                                     const char* AType, const char* ADescription);

/* ---- Entry points ---------------------------------------------------------- */

/* The package description; owned by the package, valid until it is unloaded. */
LOMPLUGIN_EXPORT const TLomPluginInfo* GetLomPluginInfo(void);
/* Copies the three records of the block and starts the mini program; 0. */
LOMPLUGIN_EXPORT int32_t LOMPLUGIN_STDCALL
initialize_miniprogram(const TLomhostConfiguration* AConf);
/* Stops the mini program; 0. */
LOMPLUGIN_EXPORT int32_t finalize_miniprogram(void);
/* Announces the abilities through ARegister; -1 at the first refusal, else 0. */
LOMPLUGIN_EXPORT int32_t retrieve_mp_abilities(void* AObj, TLomRegisterAbility ARegister);
/* Documents the script functions through the two callbacks. */
LOMPLUGIN_EXPORT void write_api_document(void* AObj, TLomAddFunctionDoc AAddFunction,
                                         TLomAddParameterDoc AAddParameter);

/* Types of the entry points, for hosts that resolve them by name. */
typedef const TLomPluginInfo* (*TGetLomPluginInfoFn)(void);
typedef int32_t(LOMPLUGIN_STDCALL* TInitializeMiniprogramFn)(const TLomhostConfiguration*);
typedef int32_t (*TFinalizeMiniprogramFn)(void);
typedef int32_t (*TRetrieveMpAbilitiesFn)(void*, TLomRegisterAbility);
typedef void (*TWriteApiDocumentFn)(void*, TLomAddFunctionDoc, TLomAddParameterDoc);

#ifdef __cplusplus
}
#endif

#endif /* FENNICK_LOMPLUGIN_H */
