// The catalogue of service types: every class builds its default service, and
// the default service's request, expected response and decoding behave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/ServiceCom.h"
#include "services/UDSServiceClasses.h"
#include "support/HostFixture.h"
#include "uds/SingleCMD.h"
#include "uds/UdsResultCodes.h"

namespace {

// Turns "aa bb" text into bytes by reading two hex digits every three characters. The loop
// condition lets a last pair without a trailing space count, so "62 00 01 00" gives four bytes and
// "54" gives one.
std::vector<uint8_t> Bytes(const std::string& AHex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < AHex.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoul(AHex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A service of the type initialised with the type's defaults, as the
// configuration page adds one.
std::unique_ptr<TServiceCom> DefaultService(T_UDS_Basic_Class& AType) {
  auto s = std::make_unique<TServiceCom>();
  // The service gets index 0, Motorola order, a new GUID and a pointer to AType.
  s->IniBasicServiceData(0, T_Motorola, &AType, NewGUIDString());
  // The type's code, name and default identifier, request and response chains are handed to the
  // basic service, as the configuration page does.
  s->FBasicService->LoadDefaultPara(static_cast<int32_t>(AType.ReadServiceCode()),
                                    AType.ReadServiceName(), AType.ReadIDParameter(),
                                    AType.ReadReqParameter(), AType.ReadResParameter());
  return s;
}

// Loads the service's expected response and its mask into a TSingleCMD and returns MatchResponse's
// verdict on AResp: 0 for a match or a uds_response_* code. The expected arrays must first have
// been built by GetUDSServicePDU(false, ...).
int32_t Match(TServiceCom& AService, const std::vector<uint8_t>& AResp) {
  TSingleCMD cmd;
  const auto exp = AService.GetResByteArray();
  const auto mask = AService.GetResByteArrayMask();
  cmd.UpdateResponseData(exp.data(), static_cast<int32_t>(exp.size()), mask.data(),
                         static_cast<int32_t>(mask.size()), true);
  return MatchResponse(cmd, AResp.data(), static_cast<uint32_t>(AResp.size()));
}

// One row per service type: its index, name, code, suppress-positive-response flag, negative
// response codes, number of sub-functions, default request text, a matching positive response and
// the values decoding must give.
struct ClassRow {
  int32_t row;
  const char* name;
  uint32_t code;
  bool spr;
  std::vector<uint8_t> nrcs;
  int32_t subFunctions;
  const char* request;   // default request text
  const char* response;  // a matching positive response
  std::vector<std::string> decoded;
};

// Rows follow CreateUDSServiceClass's index, as each row's first field states. Requests are
// written as GetUDSServicePDU returns them: lower-case hex with a space after every byte.
const std::vector<ClassRow> kRows = {
    {0, "DiagnosticSessionControl", 0x10, true, {0x12, 0x13, 0x22}, 9, "10 00 ", "50 00 00", {"0"}},
    {1, "EcuReset", 0x11, true, {0x12, 0x13, 0x22, 0x33}, 10, "11 00 ", "51 00 00", {"0"}},
    {2,
     "ClearDiagnosticInformation",
     0x14,
     false,
     {0x13, 0x14, 0x31, 0x72},
     0,
     "14 00 00 00 ",
     "54",
     {}},
    {3, "ReadDTCInformation", 0x19, true, {0x12, 0x13, 0x31}, 31, "19 00 00 ", "59 00 00", {"00 "}},
    {4,
     "ReadDataByIdentifier",
     0x22,
     false,
     {0x13, 0x14, 0x22, 0x31, 0x33},
     0,
     "22 00 01 ",
     "62 00 01 00",
     {"00 "}},
    {5,
     "ReadMemoryByAddress",
     0x23,
     false,
     {0x13, 0x22, 0x31, 0x33},
     0,
     "23 00 00 00 00 00 00 00 ",
     "63 00",
     {"00 "}},
    {6,
     "ReadScalingDataByIdentifier",
     0x24,
     false,
     {0x13, 0x22, 0x31, 0x33},
     0,
     "24 00 01 ",
     "64 00 01 00 00",
     {"0", "00 "}},
    {7,
     "SecurityAccess",
     0x27,
     true,
     {0x12, 0x13, 0x22, 0x24, 0x31, 0x35, 0x36, 0x37},
     72,
     "27 00 ",
     "67 00",
     {}},
    {8, "CommunicationControl", 0x28, true, {0x12, 0x13, 0x22, 0x33}, 10, "28 00 00 ", "68 00", {}},
    {9,
     "ReadDataByPeriodicIdentifier",
     0x2A,
     false,
     {0x13, 0x22, 0x31, 0x33},
     6,
     "2a 00 00 ",
     "6a 00 00 00",
     {"00 "}},
    {10,
     "DynamicallyDefineDataIdentifier",
     0x2C,
     false,
     {0x12, 0x13, 0x22, 0x31, 0x33},
     5,
     "2c 00 00 00 00 ",
     "6c 00 00 00",
     {}},
    {11,
     "WriteDataByIdentifier",
     0x2E,
     false,
     {0x13, 0x22, 0x31, 0x33, 0x72},
     0,
     "2e 00 00 00 ",
     "6e 00 00",
     {}},
    {12,
     "InputOutputControlByIdentifier",
     0x2F,
     false,
     {0x13, 0x22, 0x31, 0x33},
     4,
     "2f 00 01 00 00 ",
     "6f 00 01 00 00",
     {"00 "}},
    {13,
     "RoutineControl",
     0x31,
     true,
     {0x12, 0x13, 0x22, 0x24, 0x31, 0x33, 0x48},
     5,
     "31 00 00 00 00 ",
     "71 00 00 00 00",
     {"00 "}},
    {14,
     "RequestDownload",
     0x34,
     false,
     {0x13, 0x22, 0x31, 0x33, 0x70},
     0,
     "34 00 00 00 ",
     "74 00 00",
     {"0", "00 "}},
    {15,
     "RequestUpload",
     0x35,
     false,
     {0x13, 0x22, 0x31, 0x33, 0x70},
     0,
     "35 00 00 00 ",
     "75 00 00",
     {"0", "00 "}},
    {16,
     "TransferData",
     0x36,
     false,
     {0x13, 0x24, 0x31, 0x71, 0x72, 0x73, 0x92, 0x93},
     0,
     "36 00 00 ",
     "76 00 00",
     {"0", "00 "}},
    {17,
     "RequestTransferExit",
     0x37,
     false,
     {0x13, 0x24, 0x31, 0x72},
     0,
     "37 00 ",
     "77 00",
     {"00 "}},
    {18,
     "WriteMemoryByAddress",
     0x3D,
     false,
     {0x13, 0x22, 0x31, 0x33, 0x72},
     0,
     "3d 00 00 00 00 00 00 00 00 ",
     "7d 00 00 00 00 00 00 00",
     {"0", "0", "0"}},
    {19, "TesterPresent", 0x3E, true, {0x12, 0x13}, 2, "3e 00 ", "7e 00", {}},
    {20,
     "AccessTimingParameter",
     0x83,
     false,
     {0x12, 0x13, 0x22, 0x31},
     6,
     "83 00 00 ",
     "c3 00 00",
     {"00 "}},
    {21, "SecuredDataTransmission", 0x84, false, {0x13, 0x38}, 0, "84 00 ", "c4 00", {"00 "}},
    {22, "ControlDTCSetting", 0x85, true, {0x12, 0x13, 0x22, 0x31}, 7, "85 00 00 ", "c5 00", {}},
    {23, "LinkControl", 0x87, true, {0x12, 0x13, 0x22, 0x24, 0x31}, 8, "87 00 00 ", "c7 00", {}},
    // The combined download is never sent as one request: its first byte is the
    // low byte of its code.
    {24, "DownloadFile", 0x343637, false, {}, 0, "37 00 ", "77", {}},
};

class ServiceClasses : public testsupport::HostFixture {};

TEST_F(ServiceClasses, EveryClassBuildsItsDefaultServiceAndDecodesItsResponse) {
  // The table must hold one row per type, so a new type fails here until it gets a row.
  ASSERT_EQ(kRows.size(), static_cast<size_t>(UDS_SERVICE_TYPE_NUM));
  for (const ClassRow& r : kRows) {
    SCOPED_TRACE(r.name);
    auto type = CreateUDSServiceClass(r.row);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->ReadServiceNameGUID(), r.name);
    EXPECT_EQ(type->ReadServiceCode(), r.code);
    EXPECT_EQ(type->GetSuppressPosRspMsgIndicationBit(), r.spr);
    EXPECT_EQ(std::vector<uint8_t>(type->ReadNRCCodes(), type->ReadNRCCodes() + type->ReadNRCNum()),
              r.nrcs);
    EXPECT_EQ(type->ReadSubFunctionNum(), r.subFunctions);
    // Only row 24 is a combined node; every other row is a plain service node.
    EXPECT_EQ(type->GetServiceType(), r.row == 24 ? EL_COMBINE_TYPE_NODE : EL_SERVICETYPENODE);
    EXPECT_EQ(type->GetSubServiceType(), r.row == 24 ? EL_COMBINE_SERVICE_NODE : EL_SERVICENODE);

    auto s = DefaultService(*type);
    // Building the request text also fills the request byte array, which must hold the same bytes.
    EXPECT_EQ(s->GetUDSServicePDU(true, false), r.request);
    EXPECT_EQ(s->GetReqByteArray(), Bytes(r.request));
    // Called for the expected response and its mask, which Match reads; the returned text is not
    // needed.
    s->GetUDSServicePDU(false, false);

    // A matching positive response decodes into the default values.
    const std::vector<uint8_t> positive = Bytes(std::string(r.response) + " ");
    EXPECT_EQ(Match(*s, positive), 0);
    // FResBasicDataLength counts the leading response bytes that are not parameters, so decoding
    // starts after them. For ReadDataByIdentifier's "62 00 01 00" that is three bytes, leaving one
    // byte that decodes as "00 ".
    const int32_t basic = s->FBasicService->FResBasicDataLength;
    std::vector<std::string> values, names;
    ASSERT_TRUE(s->FBasicService->ParserDataArray(false, positive.data() + basic,
                                                  static_cast<int32_t>(positive.size()) - basic,
                                                  values, names));
    EXPECT_EQ(values, r.decoded);
    EXPECT_EQ(names.size(), r.decoded.size());

    // A negative response never matches the expected positive response: it
    // differs in its first byte, or is shorter than what is compared.
    const int32_t negative = Match(*s, {0x7F, static_cast<uint8_t>(r.code), 0x31});
    // The negative response has three bytes. Row 4 expects the four bytes "62 00 01 00", so the
    // shorter response fails as too short; row 0 expects the three bytes "50 00 00", so the 7F
    // byte fails as a mismatch.
    EXPECT_EQ(negative, positive.size() > 3 && s->GetResByteArray().size() > 3
                            ? uds_response_too_short
                            : uds_response_mismatch);

    // One byte short: the parameters cannot be decoded, or the response is
    // shorter than what is compared.
    std::vector<uint8_t> cut(positive.begin(), positive.end() - 1);
    // With no parameters to decode, the missing byte shows up in matching; otherwise decoding
    // itself must fail.
    if (r.decoded.empty()) {
      EXPECT_EQ(Match(*s, cut), uds_response_too_short);
    } else {
      // Seeded with "stale" to show that a failed decode clears the outputs rather than keeping
      // earlier values.
      values = {"stale"};
      EXPECT_FALSE(s->FBasicService->ParserDataArray(
          false, cut.data() + basic, static_cast<int32_t>(cut.size()) - basic, values, names));
      EXPECT_TRUE(values.empty());
      EXPECT_TRUE(names.empty());
    }
  }
}

TEST_F(ServiceClasses, SubFunctionTablesResolveCodesAndRanges) {
  auto security = CreateUDSServiceClass(7);
  auto* d = static_cast<T_UDS_Described_Class*>(security.get());
  EXPECT_EQ(d->FindSubFunction(0x11)->FEnDescription, "RequestSeed");
  EXPECT_EQ(d->FindSubFunction(0x12)->FEnDescription, "SendKey");
  // 0x50 lies inside a reserved range, and FindSubFunction returns that range's entry, which
  // GetCodeString shows with its bounds [0x43,0x5e].
  EXPECT_EQ(d->FindSubFunction(0x50)->FEnDescription, "ISOSAEReserved");
  EXPECT_EQ(d->FindSubFunction(0x50)->GetCodeString(), "[0x43,0x5e]");
  EXPECT_EQ(d->FindSubFunction(0x60)->FEnDescription, "ISO26021-2 SendKey Values");

  auto dtc = CreateUDSServiceClass(3);
  auto* dd = static_cast<T_UDS_Described_Class*>(dtc.get());
  EXPECT_EQ(dd->FindSubFunction(0x19)->FEnDescription,
            "ReportUserDefMemoryDTCExtDataRecordByDTCNumber");
  // A single code is shown as one hex number, while a range is shown as its bounds in brackets.
  EXPECT_EQ(dd->FindSubFunction(0x42)->GetCodeString(), "0x42");
  EXPECT_EQ(dd->FindSubFunction(0x7F)->GetCodeString(), "[0x56,0x7f]");

  std::vector<std::string> codes;
  // TesterPresent's two sub-functions come back as the code texts "0" and "1".
  GetSubFunctionList(CreateUDSServiceClass(19).get(), codes);
  EXPECT_EQ(codes, (std::vector<std::string>{"0", "1"}));
}

TEST_F(ServiceClasses, IdentifierLayouts) {
  // No layout and no sub-functions for memory reads.
  auto rmba = CreateUDSServiceClass(5);
  EXPECT_EQ(rmba->ReadIDParameter(), nullptr);
  EXPECT_EQ(rmba->ReadSubFunctionNum(), 0);

  // Input/output control carries its sub-function in the second part:
  // 2F F1 90 03 is a short-term adjustment.
  auto io = CreateUDSServiceClass(12);
  EXPECT_EQ(io->ReadSubFunctionRowIndex(), 1);
  TIDParameter* first = io->ReadIDParameter();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->FNext, nullptr);
  EXPECT_FALSE(first->FIsSubFunction);
  EXPECT_EQ(first->FByteNum, 2);
  EXPECT_TRUE(first->FNext->FIsSubFunction);
  EXPECT_EQ(first->FNext->FNext, nullptr);
  const uint8_t request[] = {0x2F, 0xF1, 0x90, 0x03, 0x10};
  // The sub-function byte follows the service byte and the two-byte identifier: 1 + 2 = index 3,
  // which holds 0x03.
  const uint8_t sub = request[1 + first->FByteNum];
  EXPECT_EQ(static_cast<T_UDS_Described_Class*>(io.get())->FindSubFunction(sub)->FEnDescription,
            "ShortTermAdjustment");

  // Routine control: two parts, and each call hands out the defaults afresh.
  auto rc = CreateUDSServiceClass(13);
  TIDParameter* r1 = rc->ReadIDParameter();
  r1->FDefaultValue = 7;
  TIDParameter* r2 = rc->ReadIDParameter();
  EXPECT_EQ(r2->FDefaultValue, 0);
  EXPECT_EQ(r2->FNext->FName, "Routine Identfier");

  // Multi-parameter defaults are linked in message order.
  auto wmba = CreateUDSServiceClass(18);
  std::vector<std::string> names;
  std::vector<int32_t> startBits;
  // Walks the FNext links from the head of the chain that the type hands out.
  for (TParameters* p = wmba->ReadReqParameter(); p != nullptr; p = p->FNext) {
    names.push_back(p->FName);
    startBits.push_back(p->FStartBit);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"AddressAndLengthFormatIdentifier", "MemoryAddress",
                                             "MemorySize", "Data"}));
  // Each start bit is 8 × byte index + 7: 15 is byte 1, 23 byte 2, 55 byte 6 and 71 byte 8. The
  // address therefore takes four bytes and the size two, which fits the nine-byte default request
  // "3d 00 ... 00 ".
  EXPECT_EQ(startBits, (std::vector<int32_t>{15, 23, 55, 71}));
}

}  // namespace
