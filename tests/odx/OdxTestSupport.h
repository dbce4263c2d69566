// Helpers of the ODX import tests: paths of the sample and the converter, and
// zip packages written with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace odxtest {

// The value comes from the macro FENNICK_EXAMPLES_DIR, which this header uses but does not define,
// so every target that includes it has to define that macro as a string; the helpers below append
// file names to it.
inline std::string Examples() {
  return FENNICK_EXAMPLES_DIR;
}
// Only the path of the package is returned and nothing is read, so the test can hand it to code
// that opens the file itself.
inline std::string SamplePdx() {
  return Examples() + "/FennickSim.pdx";
}
// Unlike SamplePdx, this passes the path to testsupport::ReadText and returns what that helper
// gives for the file, not the path; SampleComparams does the same for the comparam subset.
inline std::string SampleOdx() {
  return testsupport::ReadText(Examples() + "/odx/FennickSim.odx-d");
}
inline std::string SampleComparams() {
  return testsupport::ReadText(Examples() + "/odx/ISO_15765_2.odx-cs");
}

// Writes a zip archive with the given (name, content) entries.
inline bool WriteZip(const std::string& APath,
                     const std::vector<std::pair<std::string, std::string>>& AEntries) {
  // Only opening the file decides the result: the return values of the header, data and close
  // calls are ignored, so true says the file could be opened for writing, not that every entry was
  // stored.
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, APath.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  for (const auto& [name, data] : AEntries) {
    archive_entry* e = archive_entry_new();
    // Each pair gets a fresh entry that carries its path, a regular-file type with mode 0644 and
    // the exact byte size of the content before its header is written, so the header describes the
    // bytes that the single archive_write_data call then writes.
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return true;
}

// An ODX document of ALayers base variants with AServices services each (a
// read of DID n into a byte scaled by the layer's own data object), large
// enough that every layer spans many pages and the JSON several megabytes.
inline std::string LargeOdx(int ALayers, int AServices) {
  // The document is built by appending to one string. For each layer l it writes a base variant
  // BVl with its own data object DOP_BVl, then three passes over s that emit services, requests
  // and positive responses whose IDs share the key BVl_s. With ALayers 2 and AServices 3 this
  // gives BV0 and BV1, each with DS_BVl_0 to DS_BVl_2 pointing at RQ_BVl_s and PR_BVl_s.
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ODX "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" MODEL-VERSION=\"2.2.0\">\n"
      "<DIAG-LAYER-CONTAINER ID=\"DLC_Large\"><SHORT-NAME>Large</SHORT-NAME><BASE-VARIANTS>\n";
  // This is only the opening tag: each use appends its own BIT-LENGTH and the closing
  // DIAG-CODED-TYPE tag, with 8 bits for the SID and the value and 16 bits for the DID.
  const std::string coded =
      "<DIAG-CODED-TYPE xsi:type=\"STANDARD-LENGTH-TYPE\" BASE-DATA-TYPE=\"A_UINT32\">";
  for (int l = 0; l < ALayers; ++l) {
    const std::string bv = "BV" + std::to_string(l);
    // The numerator coefficients 0 and l+1 make layer l scale linearly by l+1, so the same raw
    // byte 10 reads as 10 in BV0 and as 30 in BV2.
    o += "<BASE-VARIANT ID=\"" + bv + "\"><SHORT-NAME>" + bv + "</SHORT-NAME><LONG-NAME>Layer " +
         std::to_string(l) + "</LONG-NAME>\n<DIAG-DATA-DICTIONARY-SPEC><DATA-OBJECT-PROPS>" +
         "<DATA-OBJECT-PROP ID=\"DOP_" + bv + "\"><SHORT-NAME>Scaled</SHORT-NAME>" +
         "<COMPU-METHOD><CATEGORY>LINEAR</CATEGORY><COMPU-INTERNAL-TO-PHYS><COMPU-SCALES>" +
         "<COMPU-SCALE><COMPU-RATIONAL-COEFFS><COMPU-NUMERATOR><V>0</V><V>" +
         std::to_string(l + 1) +
         "</V></COMPU-NUMERATOR></COMPU-RATIONAL-COEFFS></COMPU-SCALE></COMPU-SCALES>"
         "</COMPU-INTERNAL-TO-PHYS></COMPU-METHOD>" +
         coded + "<BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE>" +
         "<PHYSICAL-TYPE BASE-DATA-TYPE=\"A_FLOAT64\"/></DATA-OBJECT-PROP>"
         "</DATA-OBJECT-PROPS></DIAG-DATA-DICTIONARY-SPEC>\n<DIAG-COMMS>\n";
    for (int s = 0; s < AServices; ++s) {
      const std::string k = bv + "_" + std::to_string(s);
      // The long name holds a double quote, an XML-escaped ampersand and a backslash, and any
      // conversion to JSON has to escape these characters again.
      o += "<DIAG-SERVICE ID=\"DS_" + k + "\"><SHORT-NAME>Read_" + k +
           "</SHORT-NAME><LONG-NAME>Read value " + std::to_string(s) + " of layer " +
           std::to_string(l) +
           " \"quoted\" &amp; escaped \\ text</LONG-NAME><REQUEST-REF ID-REF=\"RQ_" + k +
           "\"/><POS-RESPONSE-REFS><POS-RESPONSE-REF ID-REF=\"PR_" + k +
           "\"/></POS-RESPONSE-REFS></DIAG-SERVICE>\n";
    }
    o += "</DIAG-COMMS>\n<REQUESTS>\n";
    for (int s = 0; s < AServices; ++s) {
      const std::string k = bv + "_" + std::to_string(s);
      // Each request is SID 34 (0x22) at byte 0, followed by a 16-bit constant DID equal to s at
      // byte 1, so service s of every layer reads DID s.
      o += "<REQUEST ID=\"RQ_" + k + "\"><SHORT-NAME>RQ_" + k +
           "</SHORT-NAME><PARAMS><PARAM xsi:type=\"CODED-CONST\"><SHORT-NAME>SID</SHORT-NAME>"
           "<BYTE-POSITION>0</BYTE-POSITION><CODED-VALUE>34</CODED-VALUE>" +
           coded + "<BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE></PARAM>" +
           "<PARAM xsi:type=\"CODED-CONST\"><SHORT-NAME>DID</SHORT-NAME><BYTE-POSITION>1"
           "</BYTE-POSITION><CODED-VALUE>" +
           std::to_string(s) + "</CODED-VALUE>" + coded +
           "<BIT-LENGTH>16</BIT-LENGTH></DIAG-CODED-TYPE></PARAM></PARAMS></REQUEST>\n";
    }
    o += "</REQUESTS>\n<POS-RESPONSES>\n";
    for (int s = 0; s < AServices; ++s) {
      const std::string k = bv + "_" + std::to_string(s);
      // The response declares only the value at byte 3, decoded through this layer's data object;
      // bytes 0 to 2 have no parameter.
      o += "<POS-RESPONSE ID=\"PR_" + k + "\"><SHORT-NAME>PR_" + k +
           "</SHORT-NAME><PARAMS><PARAM xsi:type=\"VALUE\"><SHORT-NAME>Value</SHORT-NAME>"
           "<LONG-NAME>Value " +
           k + "</LONG-NAME><BYTE-POSITION>3</BYTE-POSITION><DOP-REF ID-REF=\"DOP_" + bv +
           "\"/></PARAM></PARAMS></POS-RESPONSE>\n";
    }
    o += "</POS-RESPONSES>\n</BASE-VARIANT>\n";
  }
  return o + "</BASE-VARIANTS></DIAG-LAYER-CONTAINER>\n</ODX>\n";
}

// A package laid out as other ODX tools write them, in three documents:
// a container "DLC_UDS_Common" with a protocol and a base variant "Common"
// (ClearDiagnosticInformation whose group defaults to FF FF FF, a DID read,
// a hard reset), a second container whose ECU variants reach that base
// variant through a container reference, and the comparam subset with the
// table of unique response identifiers. The protocol gives two table rows
// (ECU_X, then ECU_A); ECU_B brings its own table (ECU_Q, ECU_B); ECU_A does
// not inherit the reset. The base variant "Bare" has no protocol and so no
// CAN identifier.
struct TPackageOfOtherTools {
  // The table's member comparams come in a fixed order: request identifier, response identifier,
  // ECU layer short name and response format, with the format defaulting to 5. Row fills values by
  // that position. All members and CP_CanFuncReqId use the 32-bit IDENTICAL data object DOP_CP.
  static std::string Subset() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<ODX xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" MODEL-VERSION="2.2.0">
  <COMPARAM-SUBSET ID="CS_ISO15765" CATEGORY="TRANSPORT">
    <SHORT-NAME>ISO_15765_2</SHORT-NAME>
    <COMPARAMS>
      <COMPARAM ID="ISO_15765_2.CP_CanFuncReqId" PARAM-CLASS="COM" CPTYPE="STANDARD">
        <SHORT-NAME>CP_CanFuncReqId</SHORT-NAME><PHYSICAL-DEFAULT-VALUE>2015</PHYSICAL-DEFAULT-VALUE>
        <DATA-OBJECT-PROP-REF ID-REF="DOP_CP"/>
      </COMPARAM>
    </COMPARAMS>
    <COMPLEX-COMPARAMS>
      <COMPLEX-COMPARAM ID="ISO_15765_2.CP_UniqueRespIdTable" PARAM-CLASS="UNIQUE_ID" CPTYPE="STANDARD" ALLOW-MULTIPLE-VALUES="true">
        <SHORT-NAME>CP_UniqueRespIdTable</SHORT-NAME>
        <COMPARAM ID="ISO_15765_2.CP_CanPhysReqId" PARAM-CLASS="UNIQUE_ID" CPTYPE="STANDARD">
          <SHORT-NAME>CP_CanPhysReqId</SHORT-NAME><PHYSICAL-DEFAULT-VALUE>0</PHYSICAL-DEFAULT-VALUE>
          <DATA-OBJECT-PROP-REF ID-REF="DOP_CP"/>
        </COMPARAM>
        <COMPARAM ID="ISO_15765_2.CP_CanRespUSDTId" PARAM-CLASS="UNIQUE_ID" CPTYPE="STANDARD">
          <SHORT-NAME>CP_CanRespUSDTId</SHORT-NAME><PHYSICAL-DEFAULT-VALUE>0</PHYSICAL-DEFAULT-VALUE>
          <DATA-OBJECT-PROP-REF ID-REF="DOP_CP"/>
        </COMPARAM>
        <COMPARAM ID="ISO_15765_2.CP_ECULayerShortName" PARAM-CLASS="UNIQUE_ID" CPTYPE="STANDARD">
          <SHORT-NAME>CP_ECULayerShortName</SHORT-NAME><PHYSICAL-DEFAULT-VALUE></PHYSICAL-DEFAULT-VALUE>
          <DATA-OBJECT-PROP-REF ID-REF="DOP_CP"/>
        </COMPARAM>
        <COMPARAM ID="ISO_15765_2.CP_CanRespUSDTFormat" PARAM-CLASS="UNIQUE_ID" CPTYPE="STANDARD">
          <SHORT-NAME>CP_CanRespUSDTFormat</SHORT-NAME><PHYSICAL-DEFAULT-VALUE>5</PHYSICAL-DEFAULT-VALUE>
          <DATA-OBJECT-PROP-REF ID-REF="DOP_CP"/>
        </COMPARAM>
      </COMPLEX-COMPARAM>
    </COMPLEX-COMPARAMS>
    <DATA-OBJECT-PROPS>
      <DATA-OBJECT-PROP ID="DOP_CP">
        <SHORT-NAME>UInt32</SHORT-NAME>
        <COMPU-METHOD><CATEGORY>IDENTICAL</CATEGORY></COMPU-METHOD>
        <DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>32</BIT-LENGTH></DIAG-CODED-TYPE>
        <PHYSICAL-TYPE BASE-DATA-TYPE="A_UINT32"/>
      </DATA-OBJECT-PROP>
    </DATA-OBJECT-PROPS>
  </COMPARAM-SUBSET>
</ODX>
)";
  }
  // One row of the table; the format is left to its default when AFormat is empty.
  static std::string Row(const std::string& AReq, const std::string& AResp, const std::string& AEcu,
                         const std::string& AFormat = "") {
    // Values follow the table's member order. Row("1952", "1960", "ECU_X") yields three
    // SIMPLE-VALUE elements and leaves the format at the subset's default of 5, while
    // Row("0x18DA10F1", "0x18DAF110", "ECU_B", "7") adds a fourth value, 7.
    return "<SIMPLE-VALUE>" + AReq + "</SIMPLE-VALUE><SIMPLE-VALUE>" + AResp +
           "</SIMPLE-VALUE><SIMPLE-VALUE>" + AEcu + "</SIMPLE-VALUE>" +
           (AFormat.empty() ? "" : "<SIMPLE-VALUE>" + AFormat + "</SIMPLE-VALUE>");
  }
  // AValue becomes the content of one COMPLEX-VALUE under a reference to CP_UniqueRespIdTable. The
  // protocol uses two such references with one Row each. Variants passes text that is itself two
  // COMPLEX-VALUE elements, so ECU_B's single reference nests two rows inside the outer value.
  static std::string TableRef(const std::string& AValue) {
    return R"(<COMPARAM-REF ID-REF="ISO_15765_2.CP_UniqueRespIdTable" DOCREF="ISO_15765_2" DOCTYPE="COMPARAM-SUBSET"><COMPLEX-VALUE>)" +
           AValue + "</COMPLEX-VALUE></COMPARAM-REF>\n";
  }
  static std::string Common() {
    // The 24-bit coded type fits the group default 16777215, which is 0xFFFFFF and so encodes as
    // FF FF FF in bytes 1 to 3 of the clear request.
    const std::string u24 =
        R"(<DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>24</BIT-LENGTH></DIAG-CODED-TYPE>)";
    const std::string u8 =
        R"(<DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE>)";
    const std::string u16 =
        R"(<DIAG-CODED-TYPE xsi:type="STANDARD-LENGTH-TYPE" BASE-DATA-TYPE="A_UINT32"><BIT-LENGTH>16</BIT-LENGTH></DIAG-CODED-TYPE>)";
    // Every constant built here is marked SEMANTIC="SERVICE-ID", including the DID and the reset
    // subfunction, and its value is written in decimal: 0xF190 appears as 61840 and 0x14 as 20.
    auto konst = [&](const std::string& AName, int APos, int AValue, const std::string& ACoded) {
      return R"(<PARAM xsi:type="CODED-CONST" SEMANTIC="SERVICE-ID"><SHORT-NAME>)" + AName +
             "</SHORT-NAME><BYTE-POSITION>" + std::to_string(APos) +
             "</BYTE-POSITION><CODED-VALUE>" + std::to_string(AValue) + "</CODED-VALUE>" + ACoded +
             "</PARAM>";
    };
    // A service refers only to a request, whose ID must be RQ_ followed by the same name; no
    // service declares a positive response.
    auto service = [](const std::string& AName, const std::string& ALong) {
      return R"(<DIAG-SERVICE ID="DS_)" + AName + R"(" ADDRESSING="PHYSICAL"><SHORT-NAME>)" +
             AName + "</SHORT-NAME><LONG-NAME>" + ALong +
             R"(</LONG-NAME><REQUEST-REF ID-REF="RQ_)" + AName + R"("/></DIAG-SERVICE>)";
    };
    // Common reaches protocol PR_UDS through a PROTOCOL-REF with DOCREF "UDS" and DOCTYPE LAYER,
    // which is where its CAN identifiers and the two table rows come from. Bare declares no
    // parent. Both layers declare a request with the ID RQ_ReadVIN.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<ODX xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" MODEL-VERSION="2.2.0">
  <DIAG-LAYER-CONTAINER ID="DLC_Common">
    <SHORT-NAME>DLC_UDS_Common</SHORT-NAME>
    <PROTOCOLS>
      <PROTOCOL ID="PR_UDS">
        <SHORT-NAME>UDS</SHORT-NAME>
        <COMPARAM-REFS>
          <COMPARAM-REF ID-REF="ISO_15765_2.CP_CanFuncReqId" DOCREF="ISO_15765_2" DOCTYPE="COMPARAM-SUBSET"><SIMPLE-VALUE>2015</SIMPLE-VALUE></COMPARAM-REF>
          )" +
           TableRef(Row("1952", "1960", "ECU_X")) + TableRef(Row("1792", "1800", "ECU_A")) + R"(
        </COMPARAM-REFS>
      </PROTOCOL>
    </PROTOCOLS>
    <BASE-VARIANTS>
      <BASE-VARIANT ID="BV_Common">
        <SHORT-NAME>Common</SHORT-NAME>
        <LONG-NAME>Common base</LONG-NAME>
        <DIAG-DATA-DICTIONARY-SPEC><DATA-OBJECT-PROPS>
          <DATA-OBJECT-PROP ID="DOP_Group">
            <SHORT-NAME>GroupOfDTC</SHORT-NAME>
            <COMPU-METHOD><CATEGORY>IDENTICAL</CATEGORY></COMPU-METHOD>)" +
           u24 + R"(<PHYSICAL-TYPE BASE-DATA-TYPE="A_UINT32"/>
          </DATA-OBJECT-PROP>
        </DATA-OBJECT-PROPS></DIAG-DATA-DICTIONARY-SPEC>
        <DIAG-COMMS>)" +
           service("ClearDiagnosticInformation", "Clear all DTCs") +
           service("ReadVIN", "Read VIN") + service("HardReset", "Hard reset") + R"(
        </DIAG-COMMS>
        <REQUESTS>
          <REQUEST ID="RQ_ClearDiagnosticInformation"><SHORT-NAME>RQ_Clear</SHORT-NAME><PARAMS>)" +
           konst("SID", 0, 0x14, u8) + R"(
            <PARAM xsi:type="VALUE"><SHORT-NAME>GroupOfDTC</SHORT-NAME><BYTE-POSITION>1</BYTE-POSITION>
              <PHYSICAL-DEFAULT-VALUE>16777215</PHYSICAL-DEFAULT-VALUE><DOP-REF ID-REF="DOP_Group"/></PARAM>
          </PARAMS></REQUEST>
          <REQUEST ID="RQ_ReadVIN"><SHORT-NAME>RQ_ReadVIN</SHORT-NAME><PARAMS>)" +
           konst("SID", 0, 0x22, u8) + konst("DID", 1, 0xF190, u16) + R"(</PARAMS></REQUEST>
          <REQUEST ID="RQ_HardReset"><SHORT-NAME>RQ_HardReset</SHORT-NAME><PARAMS>)" +
           konst("SID", 0, 0x11, u8) + konst("Reset", 1, 1, u8) + R"(</PARAMS></REQUEST>
        </REQUESTS>
        <PARENT-REFS><PARENT-REF xsi:type="PROTOCOL-REF" ID-REF="PR_UDS" DOCREF="UDS" DOCTYPE="LAYER"/></PARENT-REFS>
      </BASE-VARIANT>
      <BASE-VARIANT ID="BV_Bare">
        <SHORT-NAME>Bare</SHORT-NAME>
        <LONG-NAME>Without protocol</LONG-NAME>
        <DIAG-COMMS>)" +
           service("ReadVIN", "Read VIN") + R"(</DIAG-COMMS>
        <REQUESTS><REQUEST ID="RQ_ReadVIN"><SHORT-NAME>RQ_ReadVIN</SHORT-NAME><PARAMS>)" +
           konst("SID", 0, 0x22, u8) + konst("DID", 1, 0xF190, u16) +
           R"(</PARAMS></REQUEST></REQUESTS>
      </BASE-VARIANT>
    </BASE-VARIANTS>
  </DIAG-LAYER-CONTAINER>
</ODX>
)";
  }
  // ADocRef, ADocType: how the ECU variants name the container of their parent.
  static std::string Variants(const std::string& ADocRef = "DLC_UDS_Common",
                              const std::string& ADocType = "CONTAINER") {
    // Only the opening PARENT-REF tag is built here: ECU_A adds its NOT-INHERITED lists before
    // closing it, and ECU_B closes it at once. The default DOCREF is the short name of the Common
    // container, not its ID DLC_Common.
    const std::string parent =
        R"(<PARENT-REF xsi:type="BASE-VARIANT-REF" ID-REF="BV_Common" DOCREF=")" + ADocRef +
        R"(" DOCTYPE=")" + ADocType + R"(">)";
    // ECU_A leaves HardReset and the GroupOfDTC data object out of what it inherits and has no
    // table of its own. ECU_B declares its own table with the rows ECU_Q and ECU_B.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<ODX xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" MODEL-VERSION="2.2.0">
  <DIAG-LAYER-CONTAINER ID="DLC_Variants">
    <SHORT-NAME>DLC_Variants</SHORT-NAME>
    <ECU-VARIANTS>
      <ECU-VARIANT ID="EV_A">
        <SHORT-NAME>ECU_A</SHORT-NAME>
        <LONG-NAME>ECU A</LONG-NAME>
        <PARENT-REFS>)" +
           parent + R"(
          <NOT-INHERITED-DIAG-COMMS>
            <NOT-INHERITED-DIAG-COMM><DIAG-COMM-SNREF SHORT-NAME="HardReset"/></NOT-INHERITED-DIAG-COMM>
          </NOT-INHERITED-DIAG-COMMS>
          <NOT-INHERITED-DOPS><NOT-INHERITED-DOP><DOP-BASE-SNREF SHORT-NAME="GroupOfDTC"/></NOT-INHERITED-DOP></NOT-INHERITED-DOPS>
        </PARENT-REF></PARENT-REFS>
      </ECU-VARIANT>
      <ECU-VARIANT ID="EV_B">
        <SHORT-NAME>ECU_B</SHORT-NAME>
        <LONG-NAME>ECU B</LONG-NAME>
        <COMPARAM-REFS>)" +
           TableRef("<COMPLEX-VALUE>" + Row("1840", "1848", "ECU_Q") +
                    "</COMPLEX-VALUE><COMPLEX-VALUE>" +
                    Row("0x18DA10F1", "0x18DAF110", "ECU_B", "7") + "</COMPLEX-VALUE>") +
           R"(</COMPARAM-REFS>
        <PARENT-REFS>)" +
           parent + R"(</PARENT-REF></PARENT-REFS>
      </ECU-VARIANT>
    </ECU-VARIANTS>
  </DIAG-LAYER-CONTAINER>
</ODX>
)";
  }
};

// Only the first occurrence of AFrom is replaced, and text without it comes back unchanged; AText
// is taken by value, so the caller's string is not touched. Replace("a-b-b", "b", "c") returns
// "a-c-b".
inline std::string Replace(std::string AText, const std::string& AFrom, const std::string& ATo) {
  const size_t at = AText.find(AFrom);
  if (at != std::string::npos) AText.replace(at, AFrom.size(), ATo);
  return AText;
}

}  // namespace odxtest
