// Damaged and unexpected values in module files and flow records: lengths
// beyond what a message carries are refused, values that do not read as their
// type are named with their section and key, absent download keys read as the
// defaults of a new service, and the texts of the service variables pass
// through the host's translation.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "flows/DownloadCMD.h"
#include "flows/FlowXml.h"
#include "host/DiagnosticUtils.h"
#include "host/SystemVar.h"
#include "services/UDSDataManage.h"
#include "support/HostFixture.h"

namespace {

using testsupport::WriteText;

// One request parameter, one identifier and the transport section; a case
// replaces one "Key=Value" line of it.
const std::string kModule =
    "[TfrmDiagnostics_ClearDiagnosticInformation]\n"
    "SubServiceCount=1\n"
    "[TfrmDiagnostics_ClearDiagnosticInformation_0]\n"
    "FServiceName=Clear all\n"
    "FServiceCode=20\n"
    "FReqParametersCount=1\n"
    "[TfrmDiagnostics_ClearDiagnosticInformation_0_ReqPara0]\n"
    "FName=Group\n"
    "FDataType=UInt\n"
    "FDefaultValue=0xFFFFFF\n"
    "FLength=24\n"
    "[TfrmDiagnostics_ReadDataByIdentifier]\n"
    "SubServiceCount=1\n"
    "[TfrmDiagnostics_ReadDataByIdentifier_0]\n"
    "FServiceName=Read VIN\n"
    "FServiceCode=34\n"
    "FIDParametersCount=1\n"
    "[TfrmDiagnostics_ReadDataByIdentifier_0_IDPara0]\n"
    "FDefaultValue=61840\n"
    "FByteNum=2\n"
    "[TfrmDiagnostics_DownloadFile]\n"
    "SubServiceCount=1\n"
    "[TfrmDiagnostics_DownloadFile_0]\n"
    "FServiceName=Download\n"
    "FServiceCode=3421751\n"
    "FUserDefMaxNumOfBlockLengthValue=1026\n"
    "FLengthOfMemoryAddress=3\n"
    "FLengthOfMemorySize=2\n"
    "[TfrmDiagnostics_TP_Parameter]\n"
    "FRequestID=2016\n"
    "FMaxLength=4095\n"
    "FFDMaxDLC=15\n"
    "FBlockSize=8\n";

// Returns kModule with the line AKeyLine swapped for ANew. Only AKeyLine's own characters are
// replaced, so the newline after it stays and ANew keeps its place in the same section. A key the
// module lacks is appended at the end, which puts it in the last section,
// [TfrmDiagnostics_TP_Parameter].
std::string Replace(const std::string& AKeyLine, const std::string& ANew) {
  std::string text = kModule;
  // Including the newline in the search stops a key line from matching a longer line that starts
  // the same way. Because find takes the first match, "SubServiceCount=1", which appears three
  // times, hits the ClearDiagnosticInformation section.
  const size_t at = text.find(AKeyLine + "\n");
  if (at == std::string::npos) return text + ANew + "\n";  // a key the module lacks
  return text.replace(at, AKeyLine.size(), ANew);
}

class DamagedFiles : public testsupport::HostFixture {
 protected:
  // The first logged line that holds APart, with its level; "" when none.
  std::string Find(const std::string& APart, int32_t* ALevel = nullptr) {
    // Lines() is searched in logged order, so when several lines match, the earliest one and its
    // level are returned.
    for (const auto& [text, level] : Lines()) {
      if (text.find(APart) != std::string::npos) {
        if (ALevel != nullptr) *ALevel = level;
        return text;
      }
    }
    return {};
  }
  std::string All() {
    std::string out;
    // Each line becomes "<level> <text>"; the result is printed when an expectation fails, to show
    // the whole log.
    for (const auto& line : Lines()) out += std::to_string(line.second) + " " + line.first + "\n";
    return out;
  }
};

TEST_F(DamagedFiles, LengthsBeyondAMessageAreRefusedNamingSectionAndKey) {
  struct Case {
    const char* line;     // the line of kModule replaced
    const char* damaged;  // by this one
    const char* section;  // named in the error
    std::function<int64_t(TUDSDataManage&)> read;
    int64_t expected;  // the value read instead
  };
  // Each reader looks a service up by its FServiceName from kModule and returns the field that its
  // cases damage.
  const auto reqLength = [](TUDSDataManage& m) {
    return m.FindService("Clear all")->FBasicService->FReqParameters.at(0)->FBitLength;
  };
  const auto idBytes = [](TUDSDataManage& m) {
    return m.FindService("Read VIN")->FBasicService->FIDParameters.at(0)->FByteNum;
  };
  const auto download = [](TUDSDataManage& m) {
    return m.FindService("Download")->FBasicService.get();
  };
  // Each refused value leaves a fallback. Request lengths and identifier byte counts read 0, and
  // the block length reads 0x202 (514, the value a new service gets, see below). The memory
  // address and size lengths read 4, FMaxLength reads 0xFFF (4095), FFDMaxDLC reads 15 and
  // FBlockSize reads 0. 81921 is one past 81920, which the end of this test shows is accepted.
  const Case cases[] = {
      {"FLength=24", "FLength=2147483640", "ClearDiagnosticInformation_0_ReqPara0", reqLength, 0},
      {"FLength=24", "FLength=81921", "ClearDiagnosticInformation_0_ReqPara0", reqLength, 0},
      {"FLength=24", "FLength=-8", "ClearDiagnosticInformation_0_ReqPara0", reqLength, 0},
      {"FByteNum=2", "FByteNum=2147483647", "ReadDataByIdentifier_0_IDPara0", idBytes, 0},
      {"FByteNum=2", "FByteNum=5", "ReadDataByIdentifier_0_IDPara0", idBytes, 0},
      {"FUserDefMaxNumOfBlockLengthValue=1026", "FUserDefMaxNumOfBlockLengthValue=2147483640",
       "DownloadFile_0",
       [&](TUDSDataManage& m) { return download(m)->FUserDefMaxNumOfBlockLengthValue; }, 0x202},
      {"FUserDefMaxNumOfBlockLengthValue=1026", "FUserDefMaxNumOfBlockLengthValue=2",
       "DownloadFile_0",
       [&](TUDSDataManage& m) { return download(m)->FUserDefMaxNumOfBlockLengthValue; }, 0x202},
      {"FLengthOfMemoryAddress=3", "FLengthOfMemoryAddress=16", "DownloadFile_0",
       [&](TUDSDataManage& m) { return download(m)->FLengthOfMemoryAddress; }, 4},
      {"FLengthOfMemorySize=2", "FLengthOfMemorySize=0", "DownloadFile_0",
       [&](TUDSDataManage& m) { return download(m)->FLengthOfMemorySize; }, 4},
      {"FMaxLength=4095", "FMaxLength=1000000000", "TP_Parameter",
       [](TUDSDataManage& m) { return m.FTPPara->FMaxLength; }, 0xFFF},
      {"FFDMaxDLC=15", "FFDMaxDLC=99", "TP_Parameter",
       [](TUDSDataManage& m) { return m.FTPPara->FFDMaxDLC; }, 15},
      {"FBlockSize=8", "FBlockSize=256", "TP_Parameter",
       [](TUDSDataManage& m) { return m.FTPPara->FBlockSize; }, 0},
  };
  const std::string file = dir / "Diagnostic.LOMC";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damaged);
    // Clearing first makes Find see only what this load logged.
    ClearLines();
    WriteText(file, Replace(c.line, c.damaged));
    TUDSDataManage m(0, Basic_Normal, file);
    // LoadIni must still return true with a refused value; the error is logged and loading goes
    // on.
    ASSERT_TRUE(m.LoadIni());
    const std::string key = std::string(c.damaged).substr(0, std::string(c.damaged).find('='));
    int32_t level = 0;
    // The error must carry the section in brackets, the damaged line as written and the words "is
    // out of range". It must also be logged at LVL_ERROR and contain the file's path.
    const std::string line =
        Find("[TfrmDiagnostics_" + std::string(c.section) + "] " + c.damaged + " is out of range",
             &level);
    EXPECT_FALSE(line.empty()) << All();
    EXPECT_EQ(level, LVL_ERROR);
    EXPECT_NE(line.find(file), std::string::npos) << line;
    EXPECT_EQ(c.read(m), c.expected);
    // Every service stays loaded, and building requests stays small.
    ASSERT_NE(m.FindService("Clear all"), nullptr);
    ASSERT_NE(m.FindService("Read VIN"), nullptr);
    EXPECT_LT(m.FindService("Clear all")->GetUDSServicePDU(true, false).size(), 64u);
    EXPECT_LT(m.FindService("Read VIN")->FServiceCodeString().size(), 64u);
  }
  // The largest values that fit are taken without a word.
  ClearLines();
  // 81920 is the largest request length taken, and with it nothing out of range is logged.
  WriteText(file, Replace("FLength=24", "FLength=81920"));
  TUDSDataManage m(0, Basic_Normal, file);
  ASSERT_TRUE(m.LoadIni());
  EXPECT_EQ(m.FindService("Clear all")->FBasicService->FReqParameters.at(0)->FBitLength, 81920);
  EXPECT_EQ(Find("out of range"), "") << All();
}

TEST_F(DamagedFiles, LengthsOfFlowRecordsAreRefusedNamingElementAndAttribute) {
  pugi::xml_document doc;
  pugi::xml_node list = doc.append_child("FReqParameters");
  pugi::xml_node p = list.append_child("Data0");
  p.append_attribute("FLength") = "2147483640";
  TParameters para;
  para.iniData(0, Lom_UINT, T_Motorola, 0);
  // LoadData gets the list node and index 0 and returns false on the refused length. FBitLength
  // keeps the 8 set by iniData, and the error names the node path and the attribute.
  EXPECT_FALSE(para.LoadData(list, 0));
  EXPECT_EQ(para.FBitLength, 8) << "the refused length is not taken";
  EXPECT_NE(Find("/FReqParameters/Data0: attribute FLength \"2147483640\" is out of range"), "")
      << All();

  pugi::xml_node id = doc.append_child("FIDParameters").append_child("Data0");
  id.append_attribute("FByteNum") = "99";
  TIDParameter idPara;
  // id.parent() is the FIDParameters list, so this call has the same list-and-index form as the
  // one above; FByteNum stays 0.
  EXPECT_FALSE(idPara.LoadData(id.parent(), 0));
  EXPECT_EQ(idPara.FByteNum, 0);
  EXPECT_NE(Find("/FIDParameters/Data0: attribute FByteNum \"99\" is out of range"), "") << All();

  // A download step's lengths: the step is refused with the attribute named.
  struct Case {
    const char* attribute;
    const char* value;
  };
  const Case cases[] = {{"FLengthOfMemoryAddress", "16"},
                        {"FLengthOfMemorySize", "0"},
                        {"FUserDefMaxNumOfBlockLengthValue", "2147483640"},
                        {"FMaxDataFileBlock", "-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    pugi::xml_document step;
    pugi::xml_node e = step.append_child("TDownloadCMD0");
    // Both checksum attributes are set in every case, so the cases differ only in the one
    // attribute under test.
    e.append_attribute("FReInitialChecksumValue") = "True";
    e.append_attribute("FFinalizeChecksumValue") = "True";
    e.append_attribute(c.attribute) = c.value;
    TDownloadCMD cmd;
    cmd.iniData(0);
    // A download step reports a refused attribute by throwing TFlowLoadError, not through a return
    // value. Reaching ADD_FAILURE means the step loaded. The message must read "attribute <name>:
    // <value> is out of range".
    try {
      cmd.LoadData(e);
      ADD_FAILURE() << "loaded";
    } catch (const TFlowLoadError& error) {
      EXPECT_NE(
          std::string(error.what())
              .find(std::string("attribute ") + c.attribute + ": " + c.value + " is out of range"),
          std::string::npos)
          << error.what();
    }
  }
}

TEST_F(DamagedFiles, UnreadableValuesWarnNamingSectionAndKey) {
  struct Case {
    const char* line;
    const char* replacement;
    const char* warning;  // part of the warning
  };
  // Unreadable values are logged at LVL_WARNING, and loading still succeeds. Where the code uses a
  // fallback, the message names what was read instead, such as UInt or 0. 99999999999 is larger
  // than any 32-bit value, so its message speaks of 32 bits rather than of a number.
  const Case cases[] = {
      {"SubServiceCount=1", "SubServiceCount=abc",
       "[TfrmDiagnostics_ClearDiagnosticInformation] SubServiceCount=abc is not a number"},
      {"FDataType=UInt", "FDataType=ascii",
       "[TfrmDiagnostics_ClearDiagnosticInformation_0_ReqPara0] FDataType=ascii is not a value "
       "type (UInt, Int, Single, Double, Hex Array, Ascii, SystemVar); read as UInt"},
      {"FDefaultValue=61840", "FDefaultValue=F190",
       "[TfrmDiagnostics_ReadDataByIdentifier_0_IDPara0] FDefaultValue=F190 is not a number; "
       "read as 0"},
      {"FRequestID=2016", "FRequestID=0x7E0h",
       "[TfrmDiagnostics_TP_Parameter] FRequestID=0x7E0h is not a number"},
      {"FServiceCode=34", "FServiceCode=99999999999", "FServiceCode=99999999999 is not a 32-bit"},
  };
  const std::string file = dir / "Diagnostic.LOMC";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement);
    ClearLines();
    WriteText(file, Replace(c.line, c.replacement));
    TUDSDataManage m(0, Basic_Normal, file);
    ASSERT_TRUE(m.LoadIni());
    int32_t level = 0;
    EXPECT_NE(Find(c.warning, &level), "") << All();
    EXPECT_EQ(level, LVL_WARNING);
  }

  // A file that is not an ini file at all, and an ini file of something else.
  const struct {
    const char* text;
    const char* warning;
  } files[] = {
      {"{\n  \"services\": []\n}\n",
       ":1: '{' is neither [Section] nor Key=Value (3 such lines); is this an ini file?"},
      {"\x7F"
       "ELF\x02\x01\x01\n",
       ":1: '\\x7FELF\\x02\\x01\\x01' is neither [Section]"},
      {"[Settings]\nA=1\n", "no section of a module configuration ([TfrmDiagnostics_...])"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.text);
    ClearLines();
    WriteText(file, f.text);
    TUDSDataManage m(0, Basic_Normal, file);
    ASSERT_TRUE(m.LoadIni());
    int32_t level = 0;
    EXPECT_NE(Find(f.warning, &level), "") << All();
    EXPECT_EQ(level, LVL_WARNING);
  }

  // The committed form of each value loads without a word.
  ClearLines();
  WriteText(file, kModule);
  TUDSDataManage m(0, Basic_Normal, file);
  ASSERT_TRUE(m.LoadIni());
  // Every line logged for the unchanged module must have a level numerically above LVL_WARNING.
  for (const auto& [text, level] : Lines()) EXPECT_GT(level, LVL_WARNING) << text;
}

TEST_F(DamagedFiles, AbsentDownloadKeysReadAsTheDefaultsOfANewService) {
  const std::string file = dir / "Diagnostic.LOMC";
  // The file names the download service but none of its length keys, so each field must equal what
  // IniBasicServiceData gives a fresh service.
  WriteText(file,
            "[TfrmDiagnostics_DownloadFile]\nSubServiceCount=1\n"
            "[TfrmDiagnostics_DownloadFile_0]\nFServiceName=Download\nFServiceCode=3421751\n");
  TUDSDataManage m(0, Basic_Normal, file);
  ASSERT_TRUE(m.LoadIni());
  const TBasicServiceCom& loaded = *m.FindService("Download")->FBasicService;
  TServiceCom fresh;
  fresh.IniBasicServiceData(0, T_Motorola, nullptr, NewGUIDString());
  EXPECT_TRUE(fresh.FBasicService->FEnableParaLength);
  EXPECT_EQ(loaded.FEnableParaLength, fresh.FBasicService->FEnableParaLength);
  // 514 is 0x202, the same value a refused block length falls back to in the first test.
  EXPECT_EQ(loaded.FUserDefMaxNumOfBlockLengthValue, 514);
  EXPECT_EQ(loaded.FUserDefMaxNumOfBlockLengthValue,
            fresh.FBasicService->FUserDefMaxNumOfBlockLengthValue);
  // FMaxDataFileBlock reads as -1 when its key is absent.
  EXPECT_EQ(loaded.FMaxDataFileBlock, -1);
}

// A host whose translation table knows the texts of the service variables.
class TranslatingHost : public lomhost::HostServices {
 public:
  // Only texts asked for under section "Diagnostic" and listed in FTable are translated. Anything
  // else comes back unchanged, so an untranslated comment stays in English and the comparison
  // below fails.
  std::string GetLang(const std::string& AText, const std::string& ASection) override {
    const auto it = FTable.find(AText);
    return ASection == "Diagnostic" && it != FTable.end() ? it->second : AText;
  }
  // Keys are matched character for character against the comments the services register.
  std::map<std::string, std::string> FTable = {
      {"Start/stop the diagnostic flow: >0: start test; =0: abort test; <0: invalid",
       "Ablauf starten/stoppen"},
      {"Result of the test flow: 0 is Idle, 1 is executing, 2 is success, 3 is failed",
       "Ergebnis des Ablaufs"},
      {"Set the absolute path of data file", "Absoluter Pfad der Datendatei"},
      {"Figurure Data Array loaded from crc or sig files", "Werte aus CRC- oder Signaturdatei"},
  };
};

// Uses its own host instead of the fixture, installed with SetLomHost and removed at the end. The
// inner block ends the life of the loaded module before the host is removed.
TEST(ServiceVariables, CommentsPassTheTranslation) {
  testsupport::TempDir dir("comments");
  TranslatingHost host;
  host.Paths().SetDynamicPath(dir / "dynamic");
  SetLomHost(&host);
  {
    const std::string file = dir / "Diagnostic.LOMC";
    WriteText(file,
              "[TfrmDiagnostics_DownloadFile]\nSubServiceCount=1\n"
              "[TfrmDiagnostics_DownloadFile_0]\nisRegSystemVar=1\nFServiceName=App\n"
              "FServiceCode=3421751\nFSigPathAndData=app.sig:0x01,0x02\n");
    TUDSDataManage m(0, Basic_Normal, file);
    ASSERT_TRUE(m.LoadIni());
    // The variables are looked up in the category of module 0, the module number passed to
    // TUDSDataManage.
    const std::string cat = FCategoryName(0);
    const std::pair<const char*, const char*> vars[] = {
        {"App_Start", "Ablauf starten/stoppen"},
        {"App_Result", "Ergebnis des Ablaufs"},
        {"App_DataFile", "Absoluter Pfad der Datendatei"},
        {"SigArrayEx_App", "Werte aus CRC- oder Signaturdatei"},
    };
    for (const auto& [name, comment] : vars) {
      const auto var = InternalGetSystemVar(name, cat, false);
      ASSERT_TRUE(var) << name;
      EXPECT_EQ(var->Comment(), comment) << name;
    }
  }
  SetLomHost(nullptr);
}

}  // namespace
