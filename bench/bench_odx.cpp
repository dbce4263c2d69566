// ODX import: a generated PDX package of about 50 MB of ODX XML (16 layers with
// inheritance, 6000+ services, 3000+ data objects) imported through the
// converter program into the model, then reopened from the ".ppdx" cache.
// The package is written the way other ODX tools write them: references that
// name the container, request parameters with default values, ECU variants
// that leave services of their parent out, and the CAN identifiers in the
// table of unique response identifiers of a comparam subset (a second
// document). After the import the variants are checked for those.
// The measurement runs in a child of this program so that its peak memory is
// not that of the generator.
//   odx_import_s         whole import: converter process, JSON, model, synchronisation, cache
//   ppdx_reopen_s        reopening the cache
//   odx_import_peak_mib  the larger peak resident size of the converter and the loader
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "database/OdxImpl.h"
#include "host/DiagnosticUtils.h"
#include "host/ProcessRunner.h"
#include "lomhost/services/LomHostServices.h"
#include "services/Parameters.h"

namespace fs = std::filesystem;

namespace {

// main prints the layer count as 3 plus these two constants.
constexpr int kBaseVariants = 4, kEcuVariants = 10;
// Each base variant holds services 50..1449, and each ECU variant holds 80 more. Responses pick
// among the 3200 shared data objects modulo kSharedDops.
constexpr int kServicesPerBase = 1400, kServicesPerEcu = 80, kSharedDops = 3200;
// Value parameters per positive response, at byte positions 3, 5, …, 55.
constexpr int kResponseParams = 27;
constexpr int kNotInherited = 20;  // services of the base variant each ECU variant leaves out

// The CAN identifiers of ECU variant e in the table of unique response identifiers.
int RequestId(int e) {
  // The response identifier in the table is this plus 8. For example, e = 3 gives 0x706 and 0x70E.
  return 0x700 + 2 * e;
}

// Writes data object DOP_i. Every i divisible by 3 gets a six-entry text table (values 0..5); the
// others get a linear method with numerator coefficients -40 and 0.5 over denominator 1. Even i
// are coded in 8 bits, odd i in 16. For example, i = 3 gives a text table in 16 bits, and i = 4
// gives a linear method in 8 bits. All use the unit UNIT_degC.
void Dop(std::string& o, int i) {
  const std::string id = "DOP_" + std::to_string(i);
  o += "<DATA-OBJECT-PROP ID=\"" + id + "\"><SHORT-NAME>Dop" + std::to_string(i) +
       "</SHORT-NAME><LONG-NAME>Data object number " + std::to_string(i) + "</LONG-NAME>\n";
  if (i % 3 == 0) {
    o += "<COMPU-METHOD><CATEGORY>TEXTTABLE</CATEGORY><COMPU-INTERNAL-TO-PHYS><COMPU-SCALES>\n";
    for (int v = 0; v < 6; ++v)
      o += "<COMPU-SCALE><LOWER-LIMIT>" + std::to_string(v) + "</LOWER-LIMIT><UPPER-LIMIT>" +
           std::to_string(v) + "</UPPER-LIMIT><COMPU-CONST><VT>State " + std::to_string(v) +
           " of object " + std::to_string(i) + "</VT></COMPU-CONST></COMPU-SCALE>\n";
    o += "</COMPU-SCALES></COMPU-INTERNAL-TO-PHYS></COMPU-METHOD>\n";
  } else {
    o += "<COMPU-METHOD><CATEGORY>LINEAR</"
         "CATEGORY><COMPU-INTERNAL-TO-PHYS><COMPU-SCALES><COMPU-SCALE>"
         "<COMPU-RATIONAL-COEFFS><COMPU-NUMERATOR><V>-40</V><V>0.5</V></COMPU-NUMERATOR>"
         "<COMPU-DENOMINATOR><V>1</V></COMPU-DENOMINATOR></COMPU-RATIONAL-COEFFS></COMPU-SCALE>"
         "</COMPU-SCALES></COMPU-INTERNAL-TO-PHYS></COMPU-METHOD>\n";
  }
  o += "<DIAG-CODED-TYPE xsi:type=\"STANDARD-LENGTH-TYPE\" "
       "BASE-DATA-TYPE=\"A_UINT32\"><BIT-LENGTH>" +
       std::to_string(i % 2 == 0 ? 8 : 16) +
       "</BIT-LENGTH></DIAG-CODED-TYPE>\n"
       "<PHYSICAL-TYPE BASE-DATA-TYPE=\"A_FLOAT64\"/><UNIT-REF "
       "ID-REF=\"UNIT_degC\"/></DATA-OBJECT-PROP>\n";
}

// A constant parameter of `bits` bits at byte `pos`, marked SEMANTIC ID. Used for the service
// identifier and the data identifier.
void Coded(std::string& o, const char* name, int pos, long value, int bits) {
  o += "<PARAM xsi:type=\"CODED-CONST\" SEMANTIC=\"ID\"><SHORT-NAME>" + std::string(name) +
       "</SHORT-NAME><BYTE-POSITION>" + std::to_string(pos) + "</BYTE-POSITION><CODED-VALUE>" +
       std::to_string(value) +
       "</CODED-VALUE><DIAG-CODED-TYPE xsi:type=\"STANDARD-LENGTH-TYPE\" "
       "BASE-DATA-TYPE=\"A_UINT32\">"
       "<BIT-LENGTH>" +
       std::to_string(bits) + "</BIT-LENGTH></DIAG-CODED-TYPE></PARAM>\n";
}

// Services s0 .. s0+n-1 of a layer with their requests and responses.
void Services(std::string& o, const std::string& layer, int s0, int n) {
  // Writes a layer's services, then their requests, then positive responses, then one negative
  // response shared by all of them. Request and response IDs carry the layer name and so are
  // unique across layers. The service short names Read_s repeat across layers, and CheckVariants
  // matches services between layers by those names.
  o += "<DIAG-COMMS>\n";
  for (int s = s0; s < s0 + n; ++s) {
    const std::string k = layer + "_" + std::to_string(s);
    o += "<DIAG-SERVICE ID=\"DS_" + std::to_string(s) +
         "\" SEMANTIC=\"DATA-READ\"><SHORT-NAME>Read_" + std::to_string(s) +
         "</SHORT-NAME><LONG-NAME>Read identifier " + std::to_string(s) + " of " + layer +
         "</LONG-NAME><REQUEST-REF ID-REF=\"RQ_" + k +
         "\"/><POS-RESPONSE-REFS><POS-RESPONSE-REF ID-REF=\"PR_" + k +
         "\"/></POS-RESPONSE-REFS><NEG-RESPONSE-REFS><NEG-RESPONSE-REF ID-REF=\"NR_" + layer +
         "\"/></NEG-RESPONSE-REFS></DIAG-SERVICE>\n";
  }
  o += "</DIAG-COMMS>\n<REQUESTS>\n";
  for (int s = s0; s < s0 + n; ++s) {
    const std::string k = layer + "_" + std::to_string(s);
    o += "<REQUEST ID=\"RQ_" + k + "\"><SHORT-NAME>RQ_" + k + "</SHORT-NAME><PARAMS>\n";
    // Request bytes: 0x22 at byte 0, the 16-bit identifier s at byte 1, and Option at byte 3.
    // Option has the default value 10 that CheckVariants expects, as the third of three
    // parameters.
    Coded(o, "SID", 0, 0x22, 8);
    Coded(o, "DID", 1, s & 0xFFFF, 16);
    o += "<PARAM xsi:type=\"VALUE\"><SHORT-NAME>Option</SHORT-NAME><BYTE-POSITION>3"
         "</BYTE-POSITION><PHYSICAL-DEFAULT-VALUE>10</PHYSICAL-DEFAULT-VALUE><DOP-REF "
         "ID-REF=\"DOP_1\" DOCREF=\"Bench\" DOCTYPE=\"CONTAINER\"/></PARAM>\n";
    o += "</PARAMS></REQUEST>\n";
  }
  o += "</REQUESTS>\n<POS-RESPONSES>\n";
  for (int s = s0; s < s0 + n; ++s) {
    const std::string k = layer + "_" + std::to_string(s);
    o += "<POS-RESPONSE ID=\"PR_" + k + "\"><SHORT-NAME>PR_" + k + "</SHORT-NAME><PARAMS>\n";
    Coded(o, "SID", 0, 0x62, 8);
    Coded(o, "DID", 1, s & 0xFFFF, 16);
    for (int p = 0; p < kResponseParams; ++p) {
      // Spreads references over the shared objects. For example, s = 50 and p = 1 give (350 + 13)
      // % 3200 = 363. Even p reference the object through the shared layer and odd p through the
      // container, so both reference styles occur.
      const int dop = (s * 7 + p * 13) % kSharedDops;
      o += "<PARAM xsi:type=\"VALUE\" SEMANTIC=\"DATA\"><SHORT-NAME>Value" + std::to_string(p) +
           "</SHORT-NAME><LONG-NAME>Measured value " + std::to_string(p) +
           "</LONG-NAME><BYTE-POSITION>" + std::to_string(3 + 2 * p) +
           "</BYTE-POSITION><DOP-REF ID-REF=\"DOP_" + std::to_string(dop) +
           (p % 2 == 0 ? "\" DOCREF=\"Shared\" DOCTYPE=\"LAYER\"/></PARAM>\n"
                       : "\" DOCREF=\"Bench\" DOCTYPE=\"CONTAINER\"/></PARAM>\n");
    }
    o += "</PARAMS></POS-RESPONSE>\n";
  }
  // Negative response: 0x7F at byte 0, request byte 0 echoed at byte 1, and the code at byte 2
  // through DOP_0.
  o += "</POS-RESPONSES>\n<NEG-RESPONSES><NEG-RESPONSE ID=\"NR_" + layer + "\"><SHORT-NAME>NR_" +
       layer + "</SHORT-NAME><PARAMS>\n";
  Coded(o, "SID", 0, 0x7F, 8);
  o +=
      "<PARAM xsi:type=\"MATCHING-REQUEST-PARAM\"><SHORT-NAME>RqSID</SHORT-NAME><BYTE-POSITION>1"
      "</BYTE-POSITION><REQUEST-BYTE-POS>0</REQUEST-BYTE-POS><BYTE-LENGTH>1</BYTE-LENGTH></PARAM>\n"
      "<PARAM xsi:type=\"VALUE\"><SHORT-NAME>NRC</SHORT-NAME><BYTE-POSITION>2</BYTE-POSITION>"
      "<DOP-REF ID-REF=\"DOP_0\" DOCREF=\"Shared\" DOCTYPE=\"LAYER\"/></PARAM>\n"
      "</PARAMS></NEG-RESPONSE></NEG-RESPONSES>\n";
}

std::string Generate() {
  std::string o;
  // Reserves capacity once for the whole document, avoiding repeated reallocation while about 50
  // MB are appended.
  o.reserve(60u << 20);
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ODX "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "MODEL-VERSION=\"2.2.0\">\n<DIAG-LAYER-CONTAINER "
       "ID=\"DLC_Bench\"><SHORT-NAME>Bench</SHORT-NAME>\n"
       "<ECU-SHARED-DATAS><ECU-SHARED-DATA ID=\"SD_Shared\"><SHORT-NAME>Shared</SHORT-NAME>"
       "<DIAG-DATA-DICTIONARY-SPEC><DATA-OBJECT-PROPS>\n";
  for (int i = 0; i < kSharedDops; ++i) Dop(o, i);
  o += "</DATA-OBJECT-PROPS><UNIT-SPEC><UNITS><UNIT ID=\"UNIT_degC\"><SHORT-NAME>degC</SHORT-NAME>"
       "<DISPLAY-NAME>°C</DISPLAY-NAME></UNIT></UNITS></UNIT-SPEC></DIAG-DATA-DICTIONARY-SPEC>"
       "</ECU-SHARED-DATA></ECU-SHARED-DATAS>\n"
       "<PROTOCOLS><PROTOCOL ID=\"PR_UDS\"><SHORT-NAME>UDS</SHORT-NAME><COMPARAM-REFS>"
       "<COMPARAM-REF ID-REF=\"CP_CanFuncReqId\" DOCREF=\"ISO_15765_2\" "
       "DOCTYPE=\"COMPARAM-SUBSET\"><SIMPLE-VALUE>2015</SIMPLE-VALUE></COMPARAM-REF>"
       "<COMPARAM-REF ID-REF=\"CP_UniqueRespIdTable\" DOCREF=\"ISO_15765_2\" "
       "DOCTYPE=\"COMPARAM-SUBSET\"><COMPLEX-VALUE>\n";
  // One row per ECU variant: its short name, request identifier and response identifier, written
  // as decimal text. The subset's complex comparam lists its three members in the same order.
  for (int e = 0; e < kEcuVariants; ++e)
    o += "<COMPLEX-VALUE><SIMPLE-VALUE>EV" + std::to_string(e) + "</SIMPLE-VALUE><SIMPLE-VALUE>" +
         std::to_string(RequestId(e)) + "</SIMPLE-VALUE><SIMPLE-VALUE>" +
         std::to_string(RequestId(e) + 8) + "</SIMPLE-VALUE></COMPLEX-VALUE>\n";
  o += "</COMPLEX-VALUE></COMPARAM-REF></COMPARAM-REFS></PROTOCOL></PROTOCOLS>\n"
       "<FUNCTIONAL-GROUPS><FUNCTIONAL-GROUP ID=\"FG_All\"><SHORT-NAME>All</SHORT-NAME>\n";
  // The functional group holds services 0..99. The base variants start at 50, so 50..99 exist in
  // both.
  Services(o, "FG", 0, 100);
  o += "</FUNCTIONAL-GROUP></FUNCTIONAL-GROUPS>\n<BASE-VARIANTS>\n";
  for (int b = 0; b < kBaseVariants; ++b) {
    const std::string name = "BV" + std::to_string(b);
    o += "<BASE-VARIANT ID=\"" + name + "\"><SHORT-NAME>" + name +
         "</SHORT-NAME><LONG-NAME>Base variant " + std::to_string(b) + "</LONG-NAME>\n";
    Services(o, name, 50, kServicesPerBase);  // the first 50 override the group's
    o += "<IMPORT-REFS><IMPORT-REF ID-REF=\"SD_Shared\" DOCREF=\"Shared\" "
         "DOCTYPE=\"LAYER\"/></IMPORT-REFS>"
         "</BASE-VARIANT>\n";
  }
  o += "</BASE-VARIANTS>\n<ECU-VARIANTS>\n";
  for (int e = 0; e < kEcuVariants; ++e) {
    const std::string name = "EV" + std::to_string(e);
    o += "<ECU-VARIANT ID=\"" + name + "\"><SHORT-NAME>" + name +
         "</SHORT-NAME><LONG-NAME>ECU variant " + std::to_string(e) + "</LONG-NAME>\n";
    // ECU variant e covers Read_(1000+40e) through Read_(1079+40e). Even at e = 9 this reaches
    // only 1439, inside BV0's range, which ends at 1449.
    Services(o, name, 1000 + e * 40, kServicesPerEcu);  // overrides and additions
    // Every ECU variant has BV0 as its parent, whatever its index.
    o += "<PARENT-REFS><PARENT-REF xsi:type=\"BASE-VARIANT-REF\" ID-REF=\"BV0\" "
         "DOCREF=\"Bench\" DOCTYPE=\"CONTAINER\"><NOT-INHERITED-DIAG-COMMS>";
    // Leaves out Read_(100+20e) through Read_(119+20e); e = 2 leaves out 140..159. These ranges do
    // not overlap between variants, and none reaches the variant's own services.
    for (int k = 0; k < kNotInherited; ++k)
      o += "<NOT-INHERITED-DIAG-COMM><DIAG-COMM-SNREF SHORT-NAME=\"Read_" +
           std::to_string(100 + e * kNotInherited + k) + "\"/></NOT-INHERITED-DIAG-COMM>";
    o += "</NOT-INHERITED-DIAG-COMMS></PARENT-REF></PARENT-REFS></ECU-VARIANT>\n";
  }
  o += "</ECU-VARIANTS>\n</DIAG-LAYER-CONTAINER>\n</ODX>\n";
  return o;
}

// The comparam subset with the table of unique response identifiers.
std::string Subset() {
  // The second document is named ISO_15765_2, the DOCREF the protocol's comparam references use.
  // The functional request identifier defaults to 2015, the decimal form of 0x7DF. The table's
  // three member comparams are short name, physical request identifier and response identifier.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ODX "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" MODEL-VERSION=\"2.2.0\">\n"
         "<COMPARAM-SUBSET ID=\"CS_ISO15765\"><SHORT-NAME>ISO_15765_2</SHORT-NAME><COMPARAMS>"
         "<COMPARAM ID=\"CP_CanFuncReqId\" PARAM-CLASS=\"COM\" CPTYPE=\"STANDARD\">"
         "<SHORT-NAME>CP_CanFuncReqId</SHORT-NAME><PHYSICAL-DEFAULT-VALUE>2015"
         "</PHYSICAL-DEFAULT-VALUE><DATA-OBJECT-PROP-REF ID-REF=\"DOP_CP\"/></COMPARAM>"
         "</COMPARAMS><COMPLEX-COMPARAMS><COMPLEX-COMPARAM ID=\"CP_UniqueRespIdTable\" "
         "PARAM-CLASS=\"UNIQUE_ID\" CPTYPE=\"STANDARD\" ALLOW-MULTIPLE-VALUES=\"true\">"
         "<SHORT-NAME>CP_UniqueRespIdTable</SHORT-NAME>"
         "<COMPARAM ID=\"CP_ECULayerShortName\" PARAM-CLASS=\"UNIQUE_ID\" CPTYPE=\"STANDARD\">"
         "<SHORT-NAME>CP_ECULayerShortName</SHORT-NAME><PHYSICAL-DEFAULT-VALUE/>"
         "<DATA-OBJECT-PROP-REF ID-REF=\"DOP_CP\"/></COMPARAM>"
         "<COMPARAM ID=\"CP_CanPhysReqId\" PARAM-CLASS=\"UNIQUE_ID\" CPTYPE=\"STANDARD\">"
         "<SHORT-NAME>CP_CanPhysReqId</SHORT-NAME><PHYSICAL-DEFAULT-VALUE>0"
         "</PHYSICAL-DEFAULT-VALUE><DATA-OBJECT-PROP-REF ID-REF=\"DOP_CP\"/></COMPARAM>"
         "<COMPARAM ID=\"CP_CanRespUSDTId\" PARAM-CLASS=\"UNIQUE_ID\" CPTYPE=\"STANDARD\">"
         "<SHORT-NAME>CP_CanRespUSDTId</SHORT-NAME><PHYSICAL-DEFAULT-VALUE>0"
         "</PHYSICAL-DEFAULT-VALUE><DATA-OBJECT-PROP-REF ID-REF=\"DOP_CP\"/></COMPARAM>"
         "</COMPLEX-COMPARAM></COMPLEX-COMPARAMS><DATA-OBJECT-PROPS>"
         "<DATA-OBJECT-PROP ID=\"DOP_CP\"><SHORT-NAME>UInt32</SHORT-NAME><COMPU-METHOD>"
         "<CATEGORY>IDENTICAL</CATEGORY></COMPU-METHOD><DIAG-CODED-TYPE "
         "xsi:type=\"STANDARD-LENGTH-TYPE\" BASE-DATA-TYPE=\"A_UINT32\"><BIT-LENGTH>32"
         "</BIT-LENGTH></DIAG-CODED-TYPE><PHYSICAL-TYPE BASE-DATA-TYPE=\"A_UINT32\"/>"
         "</DATA-OBJECT-PROP></DATA-OBJECT-PROPS></COMPARAM-SUBSET>\n</ODX>\n";
}

// A PDX package (a zip archive, entries stored) of the given documents.
bool WritePdx(const std::string& APath,
              const std::vector<std::pair<std::string, const std::string*>>& AEntries) {
  // ok chains the setup calls with short-circuiting, so a failed step skips the rest. After a
  // failed entry, the loop stops writing entries.
  archive* a = archive_write_new();
  bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
            archive_write_set_options(a, "zip:compression=store") == ARCHIVE_OK &&
            archive_write_open_filename(a, APath.c_str()) == ARCHIVE_OK;
  for (const auto& [name, data] : AEntries) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data->size()));
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, data->data(), data->size()) == static_cast<la_ssize_t>(data->size());
    archive_entry_free(e);
  }
  // archive_write_close is evaluated first, so it always runs, even after a failure, and its
  // result is combined with the earlier ones. archive_write_free follows in every case.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// What the package is written to show: every ECU variant has the CAN
// identifiers of its row, leaves its services out, and its requests carry
// the default value. False (and a line on stderr) otherwise.
bool CheckVariants(TOdxImpl& AOdx) {
  // The code takes index 0 as the layer whose FRealDiagComms count is the inherited baseline. It
  // takes index kBaseVariants + e as ECU variant e.
  const int bases = kBaseVariants;
  const size_t inherited = AOdx.GetDiagVariant(0)->FRealDiagComms.size();
  for (int e = 0; e < kEcuVariants; ++e) {
    TDiagServicePackage* v = AOdx.GetDiagVariant(bases + e);
    T_TP_Para tp;
    // Fills tp from the variant's comparams. They must match the table row: RequestId(e),
    // RequestId(e) + 8, and functional identifier 2015.
    AOdx.UpdateTpAndSrvParameter(*v, tp);
    // ECU variant e has services 1000+40e onwards; those up to BV0's last
    // (49 + kServicesPerBase) override BV0's, the others are added.
    size_t added = 0;
    for (int k = 0; k < kServicesPerEcu; ++k)
      if (1000 + e * 40 + k > 49 + kServicesPerBase) ++added;
    // Every ECU service overrides one of BV0's or is added, so overrides leave the count
    // unchanged. With the current constants, added is 0 for every e.
    const size_t expected = inherited - kNotInherited + added;
    // The variant's first own service must keep the request's three parameters, the third
    // defaulting to "10".
    const TDiagService* s = v->FindService("Read_" + std::to_string(1000 + e * 40));
    const bool defaulted = s != nullptr && s->FRequest != nullptr &&
                           s->FRequest->FParams.size() == 3 &&
                           s->FRequest->FParams[2].FPhysicalDefaultValue == "10";
    // Read_(100+20e), the first service this variant leaves out, must not be found.
    if (tp.FRequestID != RequestId(e) || tp.FResponseID != RequestId(e) + 8 ||
        tp.FFunctionID != 2015 || v->FRealDiagComms.size() != expected ||
        v->FindService("Read_" + std::to_string(100 + e * kNotInherited)) != nullptr ||
        !defaulted) {
      std::fprintf(stderr, "variant %s: identifiers %x/%x, %zu services (%zu expected)\n",
                   v->FShortName.c_str(), static_cast<unsigned>(tp.FRequestID),
                   static_cast<unsigned>(tp.FResponseID), v->FRealDiagComms.size(), expected);
      return false;
    }
  }
  return true;
}

// ru_maxrss is reported in kibibytes on Linux.
double MiB(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// Runs in the child process. The host and its dynamic path, where the cache is written, are
// installed before the parser path and the import. The inner scope destroys the model before the
// host pointer is cleared.
int Measure(const std::string& AInput, const std::string& ADir, const std::string& AParser) {
  lomhost::HostServices host;
  host.Paths().SetDynamicPath(ADir);
  SetLomHost(&host);
  TOdxImpl::SetParserPath(AParser);
  int rc = 0;
  {
    TOdxImpl odx(100);
    const auto t0 = std::chrono::steady_clock::now();
    // The timed import covers the converter process and the model built from its output.
    const bool ok = odx.LoadPdxOdxDatabase(AInput);
    const double import =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      std::fprintf(stderr, "import failed\n");
      rc = 1;
    } else {
      size_t services = 0;
      // Walks variant indices until GetDiagVariant returns null, summing each variant's own
      // services.
      for (int32_t i = 0; odx.GetDiagVariant(i) != nullptr; ++i)
        services += odx.GetDiagVariant(i)->FDiagComms.size();
      // The cache file the import produced, later reopened for the second timing.
      const std::string cache = odx.Database()->FDBFileName;
      struct rusage child {};
      // Taken after the import has waited for the converter process and before the reopen, so the
      // peak belongs to the converter.
      getrusage(RUSAGE_CHILDREN, &child);
      std::printf("variants %zu, own services %zu, cache %.1f MiB\n",
                  odx.GetDiagVariantList().size(), services,
                  static_cast<double>(fs::file_size(cache)) / (1 << 20));
      // A failed check or a failed reopen sets the exit code, but the figures are still printed.
      if (!CheckVariants(odx)) rc = 1;
      const auto t1 = std::chrono::steady_clock::now();
      const bool reopened = odx.LoadPdxOdxDatabase(cache);
      const double reopen =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
      struct rusage self {};
      // The process's own peak covers both the import and the reopen.
      getrusage(RUSAGE_SELF, &self);
      std::printf("converter peak %.0f MiB, loader peak %.0f MiB\n", MiB(child.ru_maxrss),
                  MiB(self.ru_maxrss));
      if (!reopened) rc = 1;
      std::printf("odx_import_s %.3f\nppdx_reopen_s %.3f\nodx_import_peak_mib %.0f\n", import,
                  reopen, MiB(std::max(child.ru_maxrss, self.ru_maxrss)));
    }
  }
  SetLomHost(nullptr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Measuring mode, entered only with exactly four arguments after the program name, the first
  // being --measure.
  if (argc == 5 && std::strcmp(argv[1], "--measure") == 0)
    return Measure(argv[2], argv[3], argv[4]);
  std::error_code ec;
  // The process ID in the name keeps concurrent runs apart.
  const fs::path work =
      fs::temp_directory_path() / ("fennick-bench-odx-" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::string input = (work / "Bench.pdx").string();
  {
    const std::string xml = Generate(), subset = Subset();
    if (!WritePdx(input, {{"Bench.odx-d", &xml}, {"ISO_15765_2.odx-cs", &subset}})) {
      std::fprintf(stderr, "cannot write %s\n", input.c_str());
      return 1;
    }
    // The services figure adds the group's 100, each base variant's 1400 and each ECU variant's
    // 80, giving 6500.
    std::printf("generated %.1f MB of ODX: %d layers, %d services, %d data objects\n",
                xml.size() / 1e6, 3 + kBaseVariants + kEcuVariants + 0,
                100 + kBaseVariants * kServicesPerBase + kEcuVariants * kServicesPerEcu,
                kSharedDops);
  }
  // By default the converter is found relative to this executable. Any first argument replaces it.
  std::string parser = (fs::path(argv[0]).parent_path() / "../tools/pdbparser/pdbparser").string();
  if (argc > 1) parser = argv[1];
  lomhost::HostServices host;
  SetLomHost(&host);
  TProcessRequest req;
  // The child re-runs this executable in measuring mode. Absolute paths make it independent of the
  // working directory.
  req.Argv = {fs::absolute(argv[0]).string(), "--measure", input, (work / "data").string(),
              fs::absolute(parser).string()};
  // Ten minutes in milliseconds.
  req.TimeoutMs = 10 * 60 * 1000;
  const TProcessResult r = RunExternalProgram(req);
  SetLomHost(nullptr);
  // The child's output is relayed only after it has finished.
  std::fputs(r.StdOut.c_str(), stdout);
  std::fputs(r.StdErr.c_str(), stderr);
  // Setting FENNICK_BENCH_KEEP keeps the package, the cache and the data directory.
  if (!getenv("FENNICK_BENCH_KEEP")) fs::remove_all(work, ec);
  // The exit status follows the child's: 0 only if it succeeded.
  return r.Succeeded() ? 0 : 1;
}
