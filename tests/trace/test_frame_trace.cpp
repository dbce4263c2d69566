// Requests and answers of a module's client as trace entries: type, comment,
// decoded parameters, level and the address columns of each bus.
#include <gtest/gtest.h>

#include "flows/Udiagglobaldef.h"
#include "ui/trace/FrameTrace.h"
#include "ui/trace/TraceDecode.h"
#include "uds/ResultText.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(FrameTrace, TypeCommentAndLevelOfEachKindOfMessage) {
  struct Case {
    bool tx;
    Bytes data;
    int32_t result;
    const char* type;
    std::string comment;
    int32_t level;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {true, {0x22, 0xF1, 0x90}, 0, "Request", "ReadDataByIdentifier", 5, {"Service"}},
      {false, {0x62, 0xF1, 0x90, 0x41}, 0, "Positive Response", "ReadDataByIdentifier", 5,
       {"Service"}},
      {false, {0x7F, 0x22, 0x31}, 0, "Negative Response", "ReadDataByIdentifier: requestOutOfRange",
       1, {"Service", "NRC"}},
      {false, {0x7F, 0x36, 0x78}, 0, "Response Pending",
       "TransferData: requestCorrectlyReceived-ResponsePending", 4, {"Service", "NRC"}},
      {false, {0x7F, 0x22, 0xFE}, 0, "Negative Response", "ReadDataByIdentifier: unknown NRC", 1,
       {"Service", "NRC"}},
      {true, {0xBA, 0x01}, 0, "Request", "Service 0xBA", 5, {"Service"}},
      {true, {0x10, 0x03}, 161, "Transmit Failed", UdsResultText(161), 1, {"Service", "Result"}},
      {false, {}, 161, "Receive Failed", UdsResultText(161), 1, {"Result"}},
  };
  for (const Case& c : cases) {
    TFrameTraceInput in;
    in.FIsTx = c.tx;
    in.FBusType = BUS_CAN;
    in.FIdentifier = c.tx ? 0x7E0 : 0x7E8;
    in.FTimeUs = 1234;
    in.FData = c.data;
    in.FResult = c.result;
    const TUDSTraceLine e = FrameTraceLine(in);
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(e.FType, c.type);
    EXPECT_EQ(e.FComment, c.comment);
    EXPECT_EQ(e.FLevel, c.level);
    EXPECT_EQ(e.FNames, c.names);
    EXPECT_EQ(e.FNames.size(), e.FValues.size());
    EXPECT_EQ(e.FDirection, c.tx ? "Tx" : "Rx");
    EXPECT_EQ(e.FData, c.data);
    EXPECT_EQ(e.FDataLength, c.data.size());
    EXPECT_EQ(e.FTimeStamp, 1234u);
  }
}

TEST(FrameTrace, AddressColumnsOfEachBus) {
  struct Case {
    int32_t bus;
    bool tx;
    bool extended;
    uint32_t identifier, source, destination;
  };
  const Case cases[] = {
      {BUS_CAN, true, false, 0x7E0, 0, 0},
      {BUS_CANFD, false, true, 0x18DAF100u | TRACE_ID_EXTENDED, 0, 0},
      {BUS_LIN, true, false, 0x34, 0x34, 0},
      {BUS_DOIP, true, false, 0, 0, 0xE400},
      {BUS_DOIP, false, false, 0, 0xE400, 0},
  };
  const uint32_t given[] = {0x7E0, 0x18DAF100u, 0x34, 0xE400, 0xE400};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    TFrameTraceInput in;
    in.FIsTx = c.tx;
    in.FBusType = c.bus;
    in.FIdentifier = given[i];
    in.FExtended = c.extended;
    in.FData = {0x3E, 0x00};
    const TUDSTraceLine e = FrameTraceLine(in);
    SCOPED_TRACE(i);
    EXPECT_EQ(e.FChannel, 1);  // channel index 0 is "Channel 1"
    EXPECT_EQ(e.FIdentifier, c.identifier);
    EXPECT_EQ(e.FSource, c.source);
    EXPECT_EQ(e.FDestination, c.destination);
  }
}

TEST(FrameTrace, DataBeyondTheTraceLimitIsCutButItsLengthKept) {
  TFrameTraceInput in;
  in.FIsTx = true;
  in.FData.assign(TRACE_MAX_DATA + 10, 0x36);
  const TUDSTraceLine e = FrameTraceLine(in);
  EXPECT_EQ(e.FData.size(), TRACE_MAX_DATA);
  EXPECT_EQ(e.FDataLength, TRACE_MAX_DATA + 10);
}

}  // namespace
