/*
 * Fills the comparam specs, the vehicle-information spec and the flash spec from their JSON
 * objects through TDBJson accessors and dbload helpers. Each list element is appended with
 * emplace_back and then filled in place, so nested loops build the tree depth-first. Optional
 * sub-objects are tested with IsNull and skipped, leaving their defaults. The only cross-reference
 * resolved here is each comm parameter's data object prop, which is looked up by id within its own
 * spec after loading. All other references stay as strings or TDocRefDef values.
 */
#include "database/DiagDocuments.h"

#include "database/DiagJson.h"
#include "database/DiagLoad.h"

namespace {
// An absent sub-object returns early and leaves AOut at its defaults (A_UINT32_3 and an empty
// name).
void LoadSecurityInto(const TDBJson& J, const char* AKey, TSecurityInto& AOut) {
  const TDBJson o = J.Obj(AKey);
  if (o.IsNull()) return;
  o.Enum("FType", AOut.FType);
  o.Str("FName", AOut.FName);
}
}  // namespace

// Comparam spec ------------------------------------------------------------

void TComParam::LoadData(const TDBJson& J) {
  J.Str("FID", FID);
  J.Str("FCpType", FCpType);
  J.U32("FDisplayLevel", FDisplayLevel);
  J.Str("FParamClass", FParamClass);
  J.Str("FShortName", FShortName);
  J.Str("FLongName", FLongName);
  J.Str("FDesc", FDesc);
  J.Str("FPhysicalDefaultValue", FPhysicalDefaultValue);
  J.Str("FDataObjectPropRef", FDataObjectPropRef);
}

void TComParam::SyncData(const TDataObjectProps& AProps) {
  // Reset first, so a reference with no match ends null rather than keeping an earlier result.
  FRealDopRef = nullptr;
  // The scan does not stop at a match, so with two props of FID "X" the pointer ends on the
  // second. The pointer refers to a vector element and stays valid only while that vector is not
  // reallocated.
  for (const TDataObjectProp& d : AProps.FDataObjectPropList)
    if (d.FID == FDataObjectPropRef) FRealDopRef = &d;  // the last of an FID
}

void TComparamSpec::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  J.Str("FDesc", FDesc);
  // Called on J.Obj's result without an IsNull check, unlike the optional objects below.
  FAdminDatas.LoadData(J.Obj("FAdminDatas"));
  FCompanyDatas.LoadData(J.Obj("FCompanyDatas"));
  // The list sits one level down, under "FComParams" then "FComParamList"; each element becomes
  // one TComParam.
  dbload::Wrapped(J, "FComParams", "FComParamList",
                  [&](const TDBJson& e) { FComParams.emplace_back().LoadData(e); });
  const TDBJson dops = J.Obj("FDataObjectProps");
  if (!dops.IsNull()) FDataObjectProps.LoadData(dops);
  const TDBJson units = J.Obj("FUnitSpecs");
  if (!units.IsNull()) FUnitSpecs.LoadData(units);
}

void TComparamSpec::SyncData() {
  // Must run after LoadData. Each parameter is matched only against this spec's own
  // FDataObjectProps, not against other specs.
  for (TComParam& c : FComParams) c.SyncData(FDataObjectProps);
}

const TComParam* TComparamSpec::FindComParam(const std::string& AId) const {
  // Returns the first parameter with that FID, whereas SyncData keeps the last matching prop;
  // nullptr when there is none.
  for (const TComParam& c : FComParams)
    if (c.FID == AId) return &c;
  return nullptr;
}

// Vehicle-information spec ---------------------------------------------------

void TVehileInfoSpec::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  J.Str("FDesc", FDesc);
  FAdminDatas.LoadData(J.Obj("FAdminDatas"));
  FCompanyDatas.LoadData(J.Obj("FCompanyDatas"));
  // Info components are simple records, so they are filled inline rather than through a LoadData
  // of their own.
  dbload::Wrapped(J, "FInfoComponents", "FInfoComponentList", [&](const TDBJson& e) {
    TInfoComponent& c = FInfoComponents.emplace_back();
    e.Str("FID", c.FID);
    e.Str("FXSIType", c.FXSIType);
    e.Str("FShortName", c.FShortName);
    e.Str("FLongName", c.FLongName);
  });
  dbload::Wrapped(J, "FVehicleInformations", "FVehicleInformationList", [&](const TDBJson& e) {
    TVehicleInformation& v = FVehicleInformations.emplace_back();
    e.Str("FShortName", v.FShortName);
    e.Str("FLongName", v.FLongName);
    // dbload::Strings returns the whole string array, which replaces the field.
    v.FInformationComponentRefs = dbload::Strings(e, "FInformationComponentRefs");
    // Nesting runs vehicle information, then connectors, then pins, each appended to its parent's
    // vector.
    e.ForEach("FVehicleConnectors", [&](const TDBJson& c) {
      TVehicleConnector& vc = v.FVehicleConnectors.emplace_back();
      c.Str("FShortName", vc.FShortName);
      c.Str("FLongName", vc.FLongName);
      c.ForEach("FVehicleConnectorPins", [&](const TDBJson& p) {
        TVechileConnectorPin& pin = vc.FVehicleConnectorPins.emplace_back();
        dbload::Names(p, pin.FID, pin.FShortName, pin.FLongName);
        p.Str("FType", pin.FType);
        p.U32("FPINNumber", pin.FPINNumber);
      });
    });
    e.ForEach("FLogicalLinks", [&](const TDBJson& l) {
      TLogicalLink& ll = v.FLogicalLinks.emplace_back();
      dbload::Names(l, ll.FID, ll.FShortName, ll.FLongName);
      l.Str("FXSIType", ll.FXSIType);
      l.Str("FPhysicalVehicleLinkRef", ll.FPhysicalVehicleLinkRef);
      // Protocol, functional group and base variant references are stored as TDocRefDef values and
      // are not resolved here.
      dbload::Ref(l, "FProtocolRef", ll.FProtocolRef);
      dbload::Ref(l, "FFunctionalGroupRef", ll.FFunctionalGroupRef);
      dbload::Ref(l, "FBaseVariantRef", ll.FBaseVariantRef);
      l.ForEach("FECUProxyRefs",
                [&](const TDBJson& r) { ll.FECUProxyRefs.emplace_back().LoadData(r); });
      l.ForEach("FLinkComparamRefs", [&](const TDBJson& r) {
        TLinkCompramRef& c = ll.FLinkComparamRefs.emplace_back();
        r.Str("FDocRef", c.FDocRef);
        // FDocType is read as a plain int32 with no enum mapping.
        r.I32("FDocType", c.FDocType);
        r.Str("FIDRef", c.FIDRef);
        r.Str("FValue", c.FValue);
      });
    });
    e.ForEach("FPhysicalVehicleLinks", [&](const TDBJson& l) {
      TPhysicalVehicleLink& pl = v.FPhysicalVehicleLinks.emplace_back();
      dbload::Names(l, pl.FID, pl.FShortName, pl.FLongName);
      l.Str("FType", pl.FType);
      pl.FVehicleConnectorPinRefs = dbload::Strings(l, "FVehicleConnectorPinRefs");
    });
  });
}

// Flash spec ----------------------------------------------------------------

void TFlash::LoadData(const TDBJson& J) {
  dbload::Names(J, FID, FShortName, FLongName);
  J.Str("FModelVersion", FModelVersion);
  J.Str("FChoiceSelectedElement", FChoiceSelectedElement);
  FAdminDatas.LoadData(J.Obj("FAdminDatas"));
  FCompanyDatas.LoadData(J.Obj("FCompanyDatas"));
  // The ECU mem entry is appended before MEM is checked, so an entry without "MEM" stays with
  // empty sessions, blocks and flash datas.
  dbload::Wrapped(J, "FECU_Mems", "FECUMemList", [&](const TDBJson& e) {
    TECU_MEM& m = FECU_Mems.emplace_back();
    dbload::Names(e, m.FID, m.FShortName, m.FLongName);
    const TDBJson mem = e.Obj("MEM");
    if (mem.IsNull()) return;
    mem.ForEach("FSessions", [&](const TDBJson& s) {
      TSession& ses = m.MEM.FSessions.emplace_back();
      dbload::Names(s, ses.FID, ses.FShortName, ses.FLongName);
      s.ForEach("FSecurities", [&](const TDBJson& sec) {
        TSecurity& t = ses.FSecurities.emplace_back();
        // Each of the four security parts is optional; absent ones keep their defaults.
        LoadSecurityInto(sec, "FSecurityMethod", t.FSecurityMethod);
        LoadSecurityInto(sec, "FFWSigNature", t.FFWSigNature);
        LoadSecurityInto(sec, "FCheckSum", t.FCheckSum);
        LoadSecurityInto(sec, "FValidityFor", t.FValidityFor);
      });
      ses.FDataBlockRefs = dbload::Strings(s, "FDataBlockRefs");
      dbload::List(s, "FSDGs", ses.FSDGs);
    });
    mem.ForEach("FDataBlocks", [&](const TDBJson& b) {
      TDataBlock& db = m.MEM.FDataBlocks.emplace_back();
      dbload::Names(b, db.FID, db.FShortName, db.FLongName);
      b.Str("FType", db.FType);
      b.Str("FFlashDataRef", db.FFlashDataRef);
      b.ForEach("FSegments", [&](const TDBJson& s) {
        TSegment& seg = db.FSegments.emplace_back();
        dbload::Names(s, seg.FID, seg.FShortName, seg.FLongName);
        // The start address is read as 64-bit, but the size only as a signed 32-bit value.
        s.U64("FSouceStartAddress", seg.FSouceStartAddress);
        s.I32("FUncompressedSize", seg.FUncompressedSize);
      });
      b.ForEach("FOwnIdents", [&](const TDBJson& s) {
        TOwnIndent& oi = db.FOwnIdents.emplace_back();
        dbload::Names(s, oi.FID, oi.FShortName, oi.FLongName);
        s.Enum("FIdentValue_Type", oi.FIdentValue_Type);
        s.Str("FIdentValue_Name", oi.FIdentValue_Name);
      });
      dbload::List(b, "FSDGs", db.FSDGs);
    });
    mem.ForEach("FFlashDatas", [&](const TDBJson& f) {
      TFlashData& fd = m.MEM.FFlashDatas.emplace_back();
      dbload::Names(f, fd.FID, fd.FShortName, fd.FLongName);
      f.Str("FXSIType", fd.FXSIType);
      f.Enum("FDataFormat_Selction", fd.FDataFormat_Selction);
      // Without this object the method keeps A_UINT32_2 and an empty text.
      const TDBJson ec = f.Obj("FEncryptCopmpressMethod");
      if (!ec.IsNull()) {
        ec.Enum("FType", fd.FEncryptCopmpressMethod.FType);
        ec.Str("FText", fd.FEncryptCopmpressMethod.FText);
      }
      // Flash content is kept as a string, alongside the name of an external file.
      f.Str("FData", fd.FData);
      f.Str("FExternFileName", fd.FExternFileName);
    });
  });
  // Connectors refer to sessions, services and the memory by short name or id strings; none of
  // these are resolved by this loader.
  dbload::Wrapped(J, "FECUMemConnectors", "FECUMemConnectorList", [&](const TDBJson& e) {
    TECUMemConnector& c = FECUMemConnectors.emplace_back();
    dbload::Names(e, c.FID, c.FShortName, c.FLongName);
    e.ForEach("FSessionDescs", [&](const TDBJson& s) {
      TSessionDesc& d = c.FSessionDescs.emplace_back();
      s.Enum("FDirection", d.FDirection);
      s.Str("FShortName", d.FShortName);
      s.Str("FLongName", d.FLongName);
      s.Str("FSessionSNRef", d.FSessionSNRef);
      s.Str("FDiagCommSNRef", d.FDiagCommSNRef);
    });
    e.ForEach("FIdentDescs", [&](const TDBJson& s) {
      TIdentDesc& d = c.FIdentDescs.emplace_back();
      s.Str("FDiag_Comm_SNRef", d.FDiag_Comm_SNRef);
      s.Str("FIdent_If_SNRef", d.FIdent_If_SNRef);
      s.Str("FOut_Param_If_SNRef", d.FOut_Param_If_SNRef);
    });
    e.Str("FECUMemRef", c.FECUMemRef);
    // Each layer reference is one TDocRefDef loaded from its own element.
    e.ForEach("FLayerRef", [&](const TDBJson& r) { c.FLayerRef.emplace_back().LoadData(r); });
  });
}
