/*
 * Runs the shared parser fuzz body on input read as S-records.
 */
#include "fuzz/FuzzParse.h"

// libFuzzer calls this once per generated input; the return value 0 keeps the input eligible for
// the corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  return FuzzParse(AData, ASize, lomhost::DataFormat::SRecord);
}
