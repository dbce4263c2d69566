// Attribute reading and writing of the flow file: integers as decimal text,
// booleans as True / False, strings as they are. A required attribute that is
// absent or does not convert makes the load fail with a TFlowLoadError naming it.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/FieldTable.h"

class TFlowLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace flowxml {

void SetInt(pugi::xml_node ANode, const char* AName, int64_t AValue);
void SetUInt(pugi::xml_node ANode, const char* AName, uint64_t AValue);
void SetBool(pugi::xml_node ANode, const char* AName, bool AValue);
void SetStr(pugi::xml_node ANode, const char* AName, const std::string& AValue);

// Absent: ADefault. Present but not a number / boolean: TFlowLoadError.
int64_t GetInt(const pugi::xml_node& ANode, const char* AName, int64_t ADefault);
bool GetBool(const pugi::xml_node& ANode, const char* AName, bool ADefault);
std::string GetStr(const pugi::xml_node& ANode, const char* AName, const std::string& ADefault);
// Absent or not convertible: TFlowLoadError.
int64_t ReqInt(const pugi::xml_node& ANode, const char* AName);
bool ReqBool(const pugi::xml_node& ANode, const char* AName);
// The child element; absent: TFlowLoadError.
pugi::xml_node ReqChild(const pugi::xml_node& ANode, const char* AName);
// The child element, created when missing.
pugi::xml_node Child(pugi::xml_node ANode, const char* AName);

// Reads a step record's table from AElement: absent attributes take their
// defaults (AAbsent), a value the table refuses fails the load naming element,
// attribute and value; AMandatory attributes must be there.
template <typename R>
void LoadStepFields(const TFieldTable<R>& ATable, R& ARecord, const pugi::xml_node& AElement,
                    TAbsentKey AAbsent, std::initializer_list<const char*> AMandatory = {}) {
  ATable.LoadXml(ARecord, AElement, AAbsent,
                 [&AElement](const TField<R>& AField, const std::string& AText,
                             const std::string& ACause) {
                   // A number outside its range is named as it reads; other text is quoted.
                   const bool range = ACause.rfind("is out of range", 0) == 0;
                   throw TFlowLoadError(std::string("element ") + AElement.name() + ", attribute " +
                                        AField.FKey + ": " + (range ? AText : "'" + AText + "'") +
                                        " " + ACause);
                 });
  for (const char* key : AMandatory) {
    if (!AElement.attribute(key)) {
      throw TFlowLoadError(std::string("element ") + AElement.name() + ", attribute " + key +
                           ": required attribute is missing");
    }
  }
}

}  // namespace flowxml
