// libFuzzer target over the ODX reader: the input is one ODX document, or two
// when it holds a form feed (so links across documents are exercised too).
// Every input must end in a clean result: converted, or refused with messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/pdbparser/OdxConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string all(text, size);
  const size_t split = all.find('\f');
  pdb::Limits limits;
  limits.maxDocumentBytes = 1 << 20;
  limits.maxElements = 1 << 16;
  limits.maxValueBytes = 1 << 12;  // reachable within the inputs the fuzzer makes
  pdb::OdxConverter conv(limits);
  bool ok = true;
  if (split == std::string::npos) {
    ok = conv.AddDocument("fuzz.odx-d", text, size);
  } else {
    ok = conv.AddDocument("a.odx-d", text, split) &&
         conv.AddDocument("b.odx-cs", text + split + 1, size - split - 1);
  }
  std::string json;
  if (ok) conv.Convert(json);
  return 0;
}
