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

inline std::string Examples() {
  return FENNICK_EXAMPLES_DIR;
}
inline std::string SamplePdx() {
  return Examples() + "/FennickSim.pdx";
}
inline std::string SampleOdx() {
  return testsupport::ReadText(Examples() + "/odx/FennickSim.odx-d");
}
inline std::string SampleComparams() {
  return testsupport::ReadText(Examples() + "/odx/ISO_15765_2.odx-cs");
}

// Writes a zip archive with the given (name, content) entries.
inline bool WriteZip(const std::string& APath,
                     const std::vector<std::pair<std::string, std::string>>& AEntries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, APath.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  for (const auto& [name, data] : AEntries) {
    archive_entry* e = archive_entry_new();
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
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ODX "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" MODEL-VERSION=\"2.2.0\">\n"
      "<DIAG-LAYER-CONTAINER ID=\"DLC_Large\"><SHORT-NAME>Large</SHORT-NAME><BASE-VARIANTS>\n";
  const std::string coded =
      "<DIAG-CODED-TYPE xsi:type=\"STANDARD-LENGTH-TYPE\" BASE-DATA-TYPE=\"A_UINT32\">";
  for (int l = 0; l < ALayers; ++l) {
    const std::string bv = "BV" + std::to_string(l);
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

inline std::string Replace(std::string AText, const std::string& AFrom, const std::string& ATo) {
  const size_t at = AText.find(AFrom);
  if (at != std::string::npos) AText.replace(at, AFrom.size(), ATo);
  return AText;
}

}  // namespace odxtest
