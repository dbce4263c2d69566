// Database JSON text for the database benchmarks: small helpers that write
// the converter's keys, and a generator of a large database.
#pragma once

#include <cstdint>
#include <string>

namespace dbbench {

// Wraps the text in double quotes as a JSON string. The text goes in unchanged, so it must not
// contain characters that JSON requires to be escaped.
inline std::string Q(const std::string& AText) {
  return "\"" + AText + "\"";
}

// Builds a coded-type object. AMotorola is written as a JSON true or false literal, and AKind
// defaults to 0.
inline std::string CodedType(int ABaseType, int ABits, bool AMotorola, int AKind = 0) {
  return "{\"FXSIType\": " + std::to_string(AKind) +
         ", \"FBaseDataType\": " + std::to_string(ABaseType) +
         ", \"FBitLength\": " + std::to_string(ABits) +
         ", \"FIsMotorola\": " + (AMotorola ? "true" : "false") + "}";
}

// The id serves as both FID and short name. ACompu and ACoded are pasted in as raw JSON, so they
// must already be complete objects, such as those built by Identical, Linear, TextTable and
// CodedType.
inline std::string Dop(const std::string& AId, const std::string& ACompu,
                       const std::string& ACoded) {
  return "{\"FID\": " + Q(AId) + ", \"FShortName\": " + Q(AId) +
         ", \"FLongName\": " + Q(AId + " value") + ", \"FCompMethod\": " + ACompu +
         ", \"FDiagCodedType\": " + ACoded + "}";
}

inline std::string Identical() {
  return "{\"FCategory\": 0}";
}
inline std::string Linear(double AFactor, double AOffset) {
  // std::to_string on a double writes six decimals, so Linear(0.5, -40) emits 0.500000 and
  // -40.000000. The denominator is fixed at 1.
  return "{\"FCategory\": 1, \"FCompuInternlToPhys\": [{\"FFactor\": " + std::to_string(AFactor) +
         ", \"FOffset\": " + std::to_string(AOffset) + ", \"FDenominator\": 1}]}";
}
// Maps each raw value i from 0 to ACount - 1 onto the text "State<i>", with equal lower and upper
// limits. TextTable(2) gives State0 and State1, and a count of 0 gives an empty list.
inline std::string TextTable(int ACount) {
  std::string s = "{\"FCategory\": 3, \"FCompuInternlToPhys\": [";
  for (int i = 0; i < ACount; ++i) {
    if (i) s += ", ";
    s += "{\"FLowerLimit\": " + std::to_string(i) + ", \"FUpperLimit\": " + std::to_string(i) +
         ", \"FCompuConst\": \"State" + std::to_string(i) + "\"}";
  }
  return s + "]}";
}

// A constant parameter (XSI type 2) holding a fixed coded value. Its coded type is base type 1 in
// Motorola order, ABits wide.
inline std::string Const(const std::string& AName, uint32_t AByte, int32_t AValue, int ABits) {
  return "{\"FShortName\": " + Q(AName) + ", \"FLongName\": " + Q(AName) +
         ", \"FXSIType\": 2, \"FBytePosition\": " + std::to_string(AByte) +
         ", \"FCodedValue\": " + std::to_string(AValue) +
         ", \"FCodedType\": " + CodedType(1, ABits, true) + "}";
}

// A value parameter (XSI type 0) that points to a data object by document id and object id.
inline std::string Value(const std::string& AName, uint32_t AByte, const std::string& ADoc,
                         const std::string& ADop) {
  return "{\"FShortName\": " + Q(AName) + ", \"FLongName\": " + Q(AName + " long") +
         ", \"FXSIType\": 0, \"FBytePosition\": " + std::to_string(AByte) +
         ", \"FDOPRef\": {\"FDocRef\": " + Q(ADoc) + ", \"FIdRef\": " + Q(ADop) + "}}";
}

// A database of ALayers layers (1 protocol, 2 functional groups, then base
// and ECU variants) with AServicesPerVariant services per base variant and
// half as many per ECU variant (overriding the base variant's first ones),
// and ADops data objects in the shared data.
inline std::string GenerateLargeDatabase(int ABaseVariants, int AEcuVariants,
                                         int AServicesPerVariant, int ADops) {
  std::string s;
  // Reserving 64 MiB up front keeps the string from being reallocated again and again as the text
  // grows.
  s.reserve(64u << 20);
  s += "{\"FID\": \"DB_Large\", \"FShortName\": \"Large\", \"FLongName\": \"Large database\", ";
  s += "\"FModelVersion\": \"2.2.0\", \"FDiagLayerContainer\": {\"FID\": \"DLC\", ";
  s += "\"FECUSharedDatas\": {\"FECUSharedDataList\": [{\"FID\": \"SD\", "
       "\"FDiagDataDictionarySpec\": {";
  s += "\"FDataObjectProps\": {\"FDataObjectPropList\": [";
  for (int i = 0; i < ADops; ++i) {
    if (i) s += ",\n";
    const std::string id = "DOP_" + std::to_string(i);
    // Cycles through four kinds by i % 4: an 8-bit identical object, a 16-bit linear object, a
    // 4-entry text table, and a 64-bit object of base type 4 that is not in Motorola order.
    switch (i % 4) {
      case 0:
        s += Dop(id, Identical(), CodedType(1, 8, true));
        break;
      case 1:
        s += Dop(id, Linear(0.5, -40), CodedType(1, 16, true));
        break;
      case 2:
        s += Dop(id, TextTable(4), CodedType(1, 8, true));
        break;
      default:
        s += Dop(id, Identical(), CodedType(4, 64, false));
        break;
    }
  }
  s += "]}, \"FDataStructs\": {\"FDataStructureList\": [";
  // Builds ADops / 3 structures; structure i points to DOP 3i and 3i+1, modulo ADops. With ADops =
  // 3000 there are 1000 structures, and STR_999 uses DOP_2997 and DOP_2998. ADops must be at least
  // 3 whenever any layer has services, because responses take the service number modulo ADops / 3.
  for (int i = 0; i < ADops / 3; ++i) {
    if (i) s += ",\n";
    s += "{\"FID\": \"STR_" + std::to_string(i) + "\", \"FShortName\": \"Str" + std::to_string(i) +
         "\", \"FParams\": [" + Value("a", 0, "SD", "DOP_" + std::to_string((3 * i) % ADops)) +
         ", " + Value("b", 1, "SD", "DOP_" + std::to_string((3 * i + 1) % ADops)) + "]}";
  }
  // Closes the structure list, the dictionary spec, the shared-data entry, its list and
  // FECUSharedDatas. The text stays open inside FDiagLayerContainer.
  s += "]}}}]}, ";
  // Appends one layer whose services are numbered AFirst to AFirst + AServices - 1. Service n gets
  // request RQ_n, response PR_n and a diag comm S_n that refers to both by id. With zero services,
  // all three lists are empty.
  auto layer = [&](const std::string& AId, const std::string& AParent, int AServices, int AFirst) {
    s += "{\"FID\": " + Q(AId) + ", \"FShortName\": " + Q(AId) +
         ", \"FLongName\": " + Q(AId + " layer");
    if (!AParent.empty()) s += ", \"FParentRefs\": [{\"FIDRef\": " + Q(AParent) + "}]";
    s += ", \"FRequests\": [";
    for (int k = 0; k < AServices; ++k) {
      const int n = AFirst + k;
      if (k) s += ",\n";
      // The DID is n & 0xFFFF, so service numbers above 65535 wrap around.
      s += "{\"FID\": \"RQ_" + std::to_string(n) + "\", \"FShortName\": \"Rq" + std::to_string(n) +
           "\", \"FServiceID\": 34, \"FParams\": [" + Const("SID", 0, 0x22, 8) + ", " +
           Const("DID", 1, n & 0xFFFF, 16) + "]}";
    }
    s += "], \"FPosResponses\": [";
    for (int k = 0; k < AServices; ++k) {
      const int n = AFirst + k;
      if (k) s += ",\n";
      s += "{\"FID\": \"PR_" + std::to_string(n) + "\", \"FShortName\": \"Pr" + std::to_string(n) +
           "\", \"FParams\": [" + Const("SID", 0, 0x62, 8) + ", " + Const("DID", 1, n & 0xFFFF, 16);
      // Places five values at bytes 3, 5, 7, 9 and 11, using DOP (5n + p) % ADops. The structure
      // value S follows at byte 13.
      for (int p = 0; p < 5; ++p)
        s += ", " + Value("V" + std::to_string(p), 3 + 2 * p, "SD",
                          "DOP_" + std::to_string((n * 5 + p) % ADops));
      s += ", " + Value("S", 13, "SD", "STR_" + std::to_string(n % (ADops / 3))) + "]}";
    }
    s += "], \"FDiagComms\": [";
    for (int k = 0; k < AServices; ++k) {
      const int n = AFirst + k;
      if (k) s += ",\n";
      s += "{\"FID\": \"S_" + std::to_string(n) + "\", \"FShortName\": \"Svc" + std::to_string(n) +
           "\", \"FLongName\": \"Service " + std::to_string(n) +
           "\", \"FAddressing\": 1, \"FRequestRef\": {\"FIdRef\": \"RQ_" + std::to_string(n) +
           "\"}, \"FPosResponseRefs\": [{\"FIdRef\": \"PR_" + std::to_string(n) + "\"}]}";
    }
    s += "]}";
  };
  s += "\"FProtocols\": {\"FProtocolList\": [";
  layer("PR_UDS", "", 0, 0);
  s += "]}, \"FFunctionalGroups\": {\"FFunctionalGroupList\": [";
  layer("FG_0", "PR_UDS", 0, 0);
  s += ", ";
  layer("FG_1", "PR_UDS", 0, 0);
  s += "]}, \"FBaseVariants\": {\"FBaseVariantList\": [";
  // Base variant b numbers its services from b * AServicesPerVariant and alternates its parent
  // between FG_0 and FG_1. With (5, 8, 1000, 3000), BV_0 to BV_4 cover services 0 to 4999.
  for (int b = 0; b < ABaseVariants; ++b) {
    if (b) s += ", ";
    layer("BV_" + std::to_string(b), "FG_" + std::to_string(b % 2), AServicesPerVariant,
          b * AServicesPerVariant);
  }
  s += "]}, \"FECUVariants\": {\"FECUVariantList\": [";
  for (int e = 0; e < AEcuVariants; ++e) {
    if (e) s += ", ";
    // An ECU variant redefines the first half of its base variant's services.
    const int b = e % ABaseVariants;
    layer("EV_" + std::to_string(e), "BV_" + std::to_string(b), AServicesPerVariant / 2,
          b * AServicesPerVariant);
  }
  // Closes the ECU list and the layer container. The remaining top-level sections are left empty.
  s += "]}}, \"FComparamSpecs\": [], \"FVehicleInfoSpec\": {}, \"FFlash\": {}}";
  return s;
}

}  // namespace dbbench
