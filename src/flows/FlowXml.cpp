/*
 * Converts flow-file attributes between XML text and values. The Set functions create or overwrite
 * an attribute. The Get functions return a default only when the attribute is absent, and the Req
 * functions throw when it is absent. Both kinds parse through ParseInt and ParseBool, so present
 * text that does not convert fails the load the same way whether the attribute is optional or
 * required, with Fail naming the element and the attribute.
 */
#include "flows/FlowXml.h"

#include <cerrno>
#include <cstdlib>

namespace flowxml {

namespace {

// Reuses an existing attribute, so saving into a loaded document overwrites the value instead of
// adding a second attribute of the same name.
pugi::xml_attribute Attr(pugi::xml_node ANode, const char* AName) {
  pugi::xml_attribute a = ANode.attribute(AName);
  return a ? a : ANode.append_attribute(AName);
}

[[noreturn]] void Fail(const pugi::xml_node& ANode, const char* AName, const std::string& ACause) {
  throw TFlowLoadError(std::string("element ") + ANode.name() + ", attribute " + AName + ": " +
                       ACause);
}

// Decimal only. strtoll accepts leading whitespace and a sign, but empty text, trailing text such
// as "12a", or a value beyond long long (errno set to ERANGE) fails. errno is cleared first
// because strtoll only sets it on error.
int64_t ParseInt(const pugi::xml_node& ANode, const char* AName, const char* AText) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(AText, &end, 10);
  if (end == AText || *end != '\0' || errno != 0) {
    Fail(ANode, AName, std::string("'") + AText + "' is not an integer");
  }
  return v;
}

// Only these exact spellings are accepted, so "yes", "T" or " true" with a space fail. SetBool
// writes True / False, which this reads back.
bool ParseBool(const pugi::xml_node& ANode, const char* AName, const char* AText) {
  const std::string t = AText;
  if (t == "True" || t == "true" || t == "TRUE" || t == "-1" || t == "1") return true;
  if (t == "False" || t == "false" || t == "FALSE" || t == "0") return false;
  // Fail is [[noreturn]], so no return value is needed after it.
  Fail(ANode, AName, "'" + t + "' is not a boolean");
}

}  // namespace

void SetInt(pugi::xml_node ANode, const char* AName, int64_t AValue) {
  Attr(ANode, AName).set_value(std::to_string(AValue).c_str());
}
void SetUInt(pugi::xml_node ANode, const char* AName, uint64_t AValue) {
  Attr(ANode, AName).set_value(std::to_string(AValue).c_str());
}
void SetBool(pugi::xml_node ANode, const char* AName, bool AValue) {
  Attr(ANode, AName).set_value(AValue ? "True" : "False");
}
void SetStr(pugi::xml_node ANode, const char* AName, const std::string& AValue) {
  Attr(ANode, AName).set_value(AValue.c_str());
}

// A present but empty or malformed value throws rather than giving ADefault; for example
// FPresentPeriodMs="" fails the load instead of loading 1000.
int64_t GetInt(const pugi::xml_node& ANode, const char* AName, int64_t ADefault) {
  const pugi::xml_attribute a = ANode.attribute(AName);
  return a ? ParseInt(ANode, AName, a.value()) : ADefault;
}
bool GetBool(const pugi::xml_node& ANode, const char* AName, bool ADefault) {
  const pugi::xml_attribute a = ANode.attribute(AName);
  return a ? ParseBool(ANode, AName, a.value()) : ADefault;
}
// Strings never fail: a present but empty attribute gives "", not ADefault.
std::string GetStr(const pugi::xml_node& ANode, const char* AName, const std::string& ADefault) {
  const pugi::xml_attribute a = ANode.attribute(AName);
  return a ? std::string(a.value()) : ADefault;
}
int64_t ReqInt(const pugi::xml_node& ANode, const char* AName) {
  const pugi::xml_attribute a = ANode.attribute(AName);
  if (!a) Fail(ANode, AName, "required attribute is missing");
  return ParseInt(ANode, AName, a.value());
}
bool ReqBool(const pugi::xml_node& ANode, const char* AName) {
  const pugi::xml_attribute a = ANode.attribute(AName);
  if (!a) Fail(ANode, AName, "required attribute is missing");
  return ParseBool(ANode, AName, a.value());
}
pugi::xml_node ReqChild(const pugi::xml_node& ANode, const char* AName) {
  const pugi::xml_node c = ANode.child(AName);
  if (!c) throw TFlowLoadError(std::string("element ") + ANode.name() + ": child " + AName +
                               " is missing");
  return c;
}
// Unlike ReqChild, this changes the document, so it belongs to saving; a second save reuses the
// child made by the first.
pugi::xml_node Child(pugi::xml_node ANode, const char* AName) {
  pugi::xml_node c = ANode.child(AName);
  return c ? c : ANode.append_child(AName);
}

}  // namespace flowxml
