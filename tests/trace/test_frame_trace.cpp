// Requests and answers of a module's client as trace entries: type, comment,
// decoded parameters, level and the address columns of each bus.
#include <gtest/gtest.h>

#include "flows/Udiagglobaldef.h"
#include "transport/DoipMessages.h"
#include "transport/DoipResultCodes.h"
#include "ui/trace/FrameTrace.h"
#include "ui/trace/TraceDecode.h"
#include "uds/ResultText.h"

namespace {

using Bytes = std::vector<uint8_t>;

// With result 0, the first payload byte decides the kind. 0x7F is negative, and 0x7F with NRC 0x78
// is "Wait" at level 4. Other negatives are level 1, and requests and positives are level 5. A
// 0x7F with no NRC byte, or an empty answer, reads "Error" and names only the columns its bytes
// fill. A non-zero result overrides the bytes: Tx becomes "Transmit Failed" and Rx becomes
// "Receive Failed", with a "Result" column.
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
      {false, {0x62, 0xF1, 0x90, 0x41}, 0, "Pos", "Positive Response", 5, {"Service"}},
      {false, {0x7F, 0x22, 0x31}, 0, "Neg", "requestOutOfRange", 1, {"Service", "NRC"}},
      {false, {0x7F, 0x36, 0x78}, 0, "Wait", "requestCorrectlyReceived-ResponsePending", 4,
       {"Service", "NRC"}},
      {false, {0x7F, 0x22, 0xFE}, 0, "Neg", "unknown NRC", 1, {"Service", "NRC"}},
      // A negative answer without its code, and an empty answer.
      {false, {0x7F, 0x22}, 0, "Neg", "Error", 1, {"Service"}},
      {false, {}, 0, "Neg", "Error", 1, {}},
      {true, {0xBA, 0x01}, 0, "Request", "Service 0xBA", 5, {"Service"}},
      {true, {0x10, 0x03}, 161, "Transmit Failed", UdsResultText(161), 1, {"Service", "Result"}},
      // An ISO-TP transmit time-out names the frame that could not be sent.
      {true, {0x10, 0x03}, 139, "Transmit Failed", "Transmit Timeout: transmit can frame failed",
       1, {"Service", "Result"}},
      {false, {}, 161, "Receive Failed", UdsResultText(161), 1, {"Result"}},
  };
  for (const Case& c : cases) {
    TFrameTraceInput in;
    in.FIsTx = c.tx;
    in.FBusType = BUS_CAN;
    // Only the address depends on direction. The classification comes from data and result alone.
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
    // Names and values are parallel lists, one value for each name.
    EXPECT_EQ(e.FNames.size(), e.FValues.size());
    EXPECT_EQ(e.FDirection, c.tx ? "Tx" : "Rx");
    EXPECT_EQ(e.FData, c.data);
    // FDataLength counts the payload bytes. Here no payload exceeds the trace limit, so it equals
    // the data size.
    EXPECT_EQ(e.FDataLength, c.data.size());
    EXPECT_EQ(e.FTimeStamp, 1234u);
  }
}

// DoIP reports every message with the code of its kind, never as a failure; the
// control messages are decoded into their fields.
TEST(FrameTrace, DoipReportsByKind) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    bool tx;
    int32_t result;
    Bytes data;
    const char* type;
    std::string comment;
    int32_t level;
    Fields fields;
  };
  // The result carries the DoIP message kind, and only doip_uds_no_response becomes a failure. An
  // activation request is decoded only when its five-byte body is complete: one byte gives no
  // fields, and bytes beyond five become "OEM Define". The level marks success: an activation
  // response with code 0x10 or an ack with 0x00 gets 3, and any other code gets 1. Diagnostic
  // messages are classified as on CAN, with the service named and its byte in hex.
  const Case cases[] = {
      {"activation request", true, tp_doip_ra_request, {0x00, 0, 0, 0, 0}, "Request",
       "Routing Activation Request", 5, {{"Activation Type", "00"}, {"Reserved by ISO", "00 00 00 00"}}},
      {"activation request with OEM bytes", true, tp_doip_ra_request,
       {0xE0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}, "Request", "Routing Activation Request", 5,
       {{"Activation Type", "e0"}, {"Reserved by ISO", "00 00 00 00"}, {"OEM Define", "11 22 33 44"}}},
      {"truncated activation request", true, tp_doip_ra_request, {0x00}, "Request",
       "Routing Activation Request", 5, {}},
      {"routing activated", false, tp_doip_ra_response, {0x10, 0, 0, 0, 0}, "Pos",
       "Routing Activation Response", 3,
       {{"Code", "Routing successfully activated"}, {"Reserved by ISO", "00 00 00 00"}}},
      {"routing refused", false, tp_doip_ra_response, {0x00, 0, 0, 0, 0xAB}, "Pos",
       "Routing Activation Response", 1,
       {{"Code", GetResponseString(0x00)}, {"Reserved by ISO", "00 00 00 AB"}}},
      {"positive ack", false, tp_doip_ack, {0x00}, "Pos", "Diagnostic Positive ACK", 3,
       {{"Code", "ACK($00)"}}},
      {"positive ack with another code", false, tp_doip_ack, {0x05}, "Pos",
       "Diagnostic Positive ACK", 1, {{"Code", "Unknown"}}},
      {"negative ack", false, tp_doip_nack, {0x03}, "Neg", "Diagnostic Negative ACK", 1,
       {{"Code", GetNegativeCodeString(0x03)}}},
      {"request", true, tp_doip_diag_message, {0x22, 0xF1, 0x90}, "Request",
       "ReadDataByIdentifier", 5, {{"Service", "ReadDataByIdentifier (0x22)"}}},
      {"positive answer", false, tp_doip_diag_message, {0x62, 0xF1, 0x90, 0x41}, "Pos",
       "Positive Response", 5, {{"Service", "ReadDataByIdentifier (0x22)"}}},
      {"pending answer", false, tp_doip_diag_message, {0x7F, 0x22, 0x78}, "Wait",
       "requestCorrectlyReceived-ResponsePending", 4,
       {{"Service", "ReadDataByIdentifier (0x22)"},
        {"NRC", "0x78 requestCorrectlyReceived-ResponsePending"}}},
      {"no answer", false, doip_uds_no_response, {}, "Receive Failed",
       UdsResultText(doip_uds_no_response), 1,
       {{"Result", "161 " + UdsResultText(doip_uds_no_response)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFrameTraceInput in;
    in.FIsTx = c.tx;
    in.FBusType = BUS_DOIP;
    in.FIdentifier = 0xE400;
    in.FData = c.data;
    in.FResult = c.result;
    const TUDSTraceLine e = FrameTraceLine(in);
    EXPECT_EQ(e.FType, c.type);
    EXPECT_EQ(e.FComment, c.comment);
    EXPECT_EQ(e.FLevel, c.level);
    ASSERT_EQ(e.FNames.size(), e.FValues.size());
    Fields fields;
    // Names and values are zipped into pairs, so a failure shows which field and value differ.
    for (size_t i = 0; i < e.FNames.size(); ++i) fields.emplace_back(e.FNames[i], e.FValues[i]);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(e.FData, c.data);
  }
}

TEST(FrameTrace, AddressColumnsOfEachBus) {
  struct Case {
    int32_t bus;
    bool tx;
    bool extended;
    uint32_t identifier, source, destination;
  };
  // On CAN and CAN FD only the identifier column is filled, with TRACE_ID_EXTENDED set when
  // FExtended is. LIN copies the identifier into the source too. DoIP leaves the identifier 0 and
  // puts the address in the destination on Tx and in the source on Rx.
  const Case cases[] = {
      {BUS_CAN, true, false, 0x7E0, 0, 0},
      {BUS_CANFD, false, true, 0x18DAF100u | TRACE_ID_EXTENDED, 0, 0},
      {BUS_LIN, true, false, 0x34, 0x34, 0},
      {BUS_DOIP, true, false, 0, 0, 0xE400},
      {BUS_DOIP, false, false, 0, 0xE400, 0},
  };
  // These identifiers are handed in, in the same order as `cases`. The expected columns differ
  // from them where a flag is added or the address moves.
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
    // The input leaves the channel at index 0.
    EXPECT_EQ(e.FChannel, 1);  // channel index 0 is "Channel 1"
    EXPECT_EQ(e.FIdentifier, c.identifier);
    EXPECT_EQ(e.FSource, c.source);
    EXPECT_EQ(e.FDestination, c.destination);
  }
}

TEST(FrameTrace, DataBeyondTheTraceLimitIsCutButItsLengthKept) {
  TFrameTraceInput in;
  in.FIsTx = true;
  // The payload is ten bytes over the limit.
  in.FData.assign(TRACE_MAX_DATA + 10, 0x36);
  const TUDSTraceLine e = FrameTraceLine(in);
  EXPECT_EQ(e.FData.size(), TRACE_MAX_DATA);
  // The recorded length keeps the real size, so the trace shows that bytes were cut.
  EXPECT_EQ(e.FDataLength, TRACE_MAX_DATA + 10);
}

}  // namespace
