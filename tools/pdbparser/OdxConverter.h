// Conversion of ODX documents (2.0.1 and 2.2.0) into the database JSON that
// the plug-in's database loader reads. All documents of one package are given
// first; links between them (ID-REF with DOCREF/DOCTYPE, SNREF) are resolved
// across the whole set, and every reference is written with the ID of the
// layer or spec that holds its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pdb {

struct Limits {
  size_t maxDocumentBytes = size_t{1} << 30;  // one ODX document
  size_t maxDocuments = 4096;
  size_t maxDepth = 256;                   // element nesting
  size_t maxElements = size_t{100} << 20;  // per document
  // A tag with its attribute values, a text or a CDATA section: the stretch
  // of a document between two markup starts ('<').
  size_t maxValueBytes = size_t{16} << 20;
};

// Offset of the first stretch of ADATA longer than ACap that holds no markup
// start (a tag with its attribute values, or a text) or that is the content
// of a CDATA section; SIZE_MAX when there is none.
size_t LongValueAt(const char* AData, size_t ASize, size_t ACap);

class OdxConverter {
 public:
  explicit OdxConverter(Limits limits = {});
  ~OdxConverter();
  OdxConverter(const OdxConverter&) = delete;
  OdxConverter& operator=(const OdxConverter&) = delete;

  // Parses one document (NAME is used in messages). The bytes are copied.
  // False with "NAME:LINE: cause" in errors() for XML that is not well formed,
  // a document type declaration (DTD), a wrong root element, an unsupported
  // ODX version or a limit exceeded.
  bool AddDocument(const std::string& name, const char* data, size_t size);
  // As above, taking over the text: it is parsed in place, without a copy.
  bool AddDocument(const std::string& name, std::string&& text);

  // True when at least one added document holds diagnostic layers (or specs).
  bool HasDatabase() const;

  // Writes the database JSON of all added documents into out. False when a
  // reference cannot be resolved (each one is listed in errors()). The
  // layers are converted on up to two threads; the JSON and the messages
  // keep the order of the documents.
  bool Convert(std::string& out);
  // As Convert, writing the JSON to file as it is produced (the whole text is
  // never held in memory). Also false when writing fails.
  bool Convert(std::FILE* file);

  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  size_t DocumentLimit() const;
  bool Write(std::string& out, std::FILE* file);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
};

}  // namespace pdb
