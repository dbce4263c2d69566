// The host's check of announced abilities: a package built for other records
// or another interface is refused with a message naming what differs.
#include <gtest/gtest.h>

#include <string>

#include "lomhost/PluginHost.h"

namespace {

// One announcement fed to AbilityTable::Add. Group, kind, name and value are passed as they stand,
// and refusal is the substring expected in the returned message; an empty refusal means Add must
// return an empty string.
struct Case {
  const char* label;
  const char* group;
  const char* kind;
  const char* name;
  intptr_t value;
  const char* refusal;  // part of the message, or "" when accepted
};

// Only its address matters: it gives the step and function announcements a non-zero code value.
void Dummy() {}

TEST(AbilityTableTest, AcceptsThisHostsRecordsAndRefusesOthers) {
  const intptr_t code = reinterpret_cast<intptr_t>(&Dummy);
  const Case cases[] = {
      {"version", "check_mp_internal", "version", "2020.10.7.272", 0, ""},
      {"other version", "check_mp_internal", "version", "2019.1.1.1", 0,
       "built for host interface 2019.1.1.1"},
      {"app block", "check_mp_internal", "struct_size", "struct_size_app", 24372, ""},
      {"smaller app block", "check_mp_internal", "struct_size", "struct_size_app", 12372,
       "struct_size_app is 12372 bytes in the plug-in, 24372 in this host"},
      {"CAN FD frame", "check_mp_internal", "struct_size", "struct_size_tcanfd", 80, ""},
      {"other CAN FD frame", "check_mp_internal", "struct_size", "struct_size_tcanfd", 72,
       "struct_size_tcanfd is 72 bytes"},
      {"LIN frame", "check_mp_internal", "struct_size", "struct_size_tlin", 23, ""},
      {"system variable", "check_mp_internal", "struct_size", "struct_size_TLIBSystemVarDef", 149,
       ""},
      {"unknown record", "check_mp_internal", "struct_size", "struct_size_TFoo", 4,
       "unknown record 'struct_size_TFoo'"},
      {"unknown check", "check_mp_internal", "checksum", "x", 0, "unknown internal check"},
      {"step", "step_function", "step", "5", code, ""},
      {"step without code", "step_function", "step", "5", 0, "without code address"},
      {"function", "on_custom_callback", "f1", "s32 A", code, ""},
      {"function again", "on_custom_callback", "f1", "s32 A", code, "'f1' announced twice"},
      {"function without code", "on_custom_callback", "f2", "", 0, "without code address"},
      {"function without name", "on_custom_callback", "", "", code, "without a name"},
      {"unknown group", "on_something", "k", "n", 0, "unknown ability group 'on_something'"},
  };
  // One table takes all cases in order, so later cases see earlier ones: "function again" is
  // refused because "function" already added f1.
  lomhost::AbilityTable table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string refused = table.Add(c.group, c.kind, c.name, c.value, "text");
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(refused, "");
    } else {
      // A refusal is matched by substring, so the message may carry more text than the case names.
      EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    }
  }
  // Of the three on_custom_callback announcements with a code value, only the first f1 is
  // accepted, so exactly one function remains and refused announcements leave no entry.
  ASSERT_EQ(table.Functions().size(), 1u);
  EXPECT_EQ(table.Functions()[0].name, "f1");
  EXPECT_EQ(table.Functions()[0].signature, "s32 A");
  EXPECT_EQ(table.Functions()[0].description, "text");
  EXPECT_EQ(table.Find("f1"), &table.Functions()[0]);
  // StepFunction still gives the Dummy address from the accepted step case, after the refused step
  // case with value 0.
  EXPECT_EQ(table.StepFunction(), code);
}

}  // namespace
