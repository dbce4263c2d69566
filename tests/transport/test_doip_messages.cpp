// Wire layouts, record checks and code texts of the DoIP messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/DoipMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one DoIP message for the record checks. The header is version 0x02, its inverse 0xFD, the
// big-endian payload type, then a 4-byte big-endian length field, followed by the payload. The
// length field is a separate argument, so a test can send a header whose length does not match its
// payload. For example, type 0x8002 with lengthField 0xFFFFFFFC gives 02 FD 80 02 FF FF FF FC.
Bytes Message(uint16_t type, const Bytes& payload, uint32_t lengthField) {
  Bytes m{0x02,
          0xFD,
          static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type),
          static_cast<uint8_t>(lengthField >> 24),
          static_cast<uint8_t>(lengthField >> 16),
          static_cast<uint8_t>(lengthField >> 8),
          static_cast<uint8_t>(lengthField)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Usual form, where the length field equals the payload size. A 5-byte payload gives the length
// bytes 00 00 00 05.
Bytes Message(uint16_t type, const Bytes& payload) {
  return Message(type, payload, static_cast<uint32_t>(payload.size()));
}

// Takes a by value so the caller's message stays unchanged. Used to put a second message or stray
// bytes after a whole one.
Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first 8 bytes of the header record are read as raw memory and must already be in wire order.
// The type and length accessors turn them back into host values.
TEST(DoipMessages, HeaderAccessorsAreBigEndian) {
  TDOIPHeader h{};
  h.DoSetVersion(2);
  h.IniData(0x8001, 0x01020304);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
  EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{0x02, 0xFD, 0x80, 0x01, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(h.FRealType(), 0x8001);
  EXPECT_EQ(h.FRealLength(), 0x01020304u);
  // The inverse byte is the bitwise complement of the version: 0x02 gives 0xFD and 0xFF gives
  // 0x00.
  h.DoSetVersion(0xFF);
  EXPECT_EQ(h.FInverseVersion, 0x00);
}

TEST(DoipMessages, DiagnosticMessageEncoding) {
  TDOIPPDU pdu;
  const uint8_t req[] = {0x10, 0x03};
  // The payload is source address, target address, then the UDS bytes. The length field is 2 + 2 +
  // 2 = 6, and the whole message is 8 + 6 = 14 bytes.
  ASSERT_TRUE(pdu.CreateDiagnosticObj(DOIP_DIAGNOSTIC_MESSAGE, 0x0E80, 0x1001, req, 2));
  EXPECT_EQ(pdu.FUDSDatas, (Bytes{0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x06, 0x0E, 0x80, 0x10,
                                  0x01, 0x10, 0x03}));
  EXPECT_EQ(pdu.PDUDataLength(), 14u);
  EXPECT_EQ(pdu.FRealSA(), 0x0E80);
  EXPECT_EQ(pdu.FRealTA(), 0x1001);

  // Empty message: header and addresses only.
  ASSERT_TRUE(pdu.CreateDiagnosticObj(DOIP_DIAGNOSTIC_MESSAGE, 1, 2, nullptr, 0));
  // With no UDS bytes the length field is 4, covering just the two addresses.
  EXPECT_EQ(pdu.FUDSDatas, Message(0x8001, {0x00, 0x01, 0x00, 0x02}));

  // A nonzero size with null data is refused, and so is a negative size; both return false.
  EXPECT_FALSE(pdu.CreateDiagnosticObj(DOIP_DIAGNOSTIC_MESSAGE, 1, 2, nullptr, 3));
  EXPECT_FALSE(pdu.CreateDiagnosticObj(DOIP_DIAGNOSTIC_MESSAGE, 1, 2, req, -1));
}

// The OEM field is either exactly 4 bytes or absent. Three bytes, or size 4 with null data, both
// give the 7-byte payload (source address 2, activation type 1, reserved 4). Four real bytes give
// length 0x0B = 11.
TEST(DoipMessages, RoutingActivationRequestEncoding) {
  const Bytes noOEM{0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07,
                    0x0E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
  const uint8_t oem3[] = {0xAA, 0xBB, 0xCC};
  const uint8_t oem4[] = {0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* name;
    uint8_t type;
    const uint8_t* oem;
    int32_t oemSize;
    Bytes expected;
  };
  const Case cases[] = {
      {"no OEM", 0x00, nullptr, 0, noOEM},
      {"3 OEM bytes are left out", 0x00, oem3, 3, noOEM},
      {"size 4 without data", 0x00, nullptr, 4, noOEM},
      {"4 OEM bytes", 0xE0, oem4, 4,
       Bytes{0x02, 0xFD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0B, 0x0E, 0x80, 0xE0, 0x00, 0x00, 0x00,
             0x00, 0x11, 0x22, 0x33, 0x44}},
  };
  for (const Case& c : cases) {
    TDOIPPDU pdu;
    // A fresh PDU per case, so no bytes carry over from the previous case.
    pdu.CreateActiveObject(DOIP_ROUTING_ACTIVATION_REQUEST, 0x0E80, c.type, c.oem, c.oemSize);
    EXPECT_EQ(pdu.FUDSDatas, c.expected) << c.name;
  }
}

// Each IsValid accepts only its own payload types. An ack needs all 5 payload bytes but may have
// more bytes after it. A diagnostic message or routing activation response must end exactly at the
// buffer end. The version bytes of a diagnostic message are not checked.
TEST(DoipMessages, RecordChecksJudgeTypeAndLength) {
  const Bytes ack = Message(0x8002, {0x10, 0x01, 0x0E, 0x80, 0x00});
  const Bytes nack = Message(0x8003, {0x10, 0x01, 0x0E, 0x80, 0x03});
  const Bytes diag = Message(0x8001, {0x10, 0x01, 0x0E, 0x80, 0x50, 0x03});
  const Bytes ra = Message(0x0006, {0x0E, 0x80, 0x10, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00});
  const Bytes alive = Message(0x0008, {0x0E, 0x80});
  Bytes wrongVersion = diag;
  wrongVersion[0] = 0x01;
  wrongVersion[1] = 0x00;

  struct Case {
    const char* name;
    Bytes bytes;
    bool ack, diag, ra, alive;
  };
  const Case cases[] = {
      {"positive ack", ack, true, false, false, false},
      {"negative ack", nack, true, false, false, false},
      {"ack followed by more bytes", Append(ack, diag), true, false, false, false},
      {"ack cut short", Bytes(ack.begin(), ack.end() - 1), false, false, false, false},
      {"ack without its code byte", Message(0x8002, {0x10, 0x01, 0x0E, 0x80}), false, false, false,
       false},
      {"diagnostic message", diag, false, true, false, false},
      {"diagnostic message with trailing byte", Append(diag, {0x00}), false, false, false, false},
      {"diagnostic message cut short", Bytes(diag.begin(), diag.end() - 1), false, false, false,
       false},
      {"diagnostic message, version not checked", wrongVersion, false, true, false, false},
      {"diagnostic message without UDS bytes", Message(0x8001, {0x10, 0x01, 0x0E, 0x80}), false,
       true, false, false},
      {"routing activation response", ra, false, false, true, false},
      {"routing activation response with trailing bytes", Append(ra, {0x00, 0x00}), false, false,
       false, false},
      {"alive check response", alive, false, false, false, true},
      {"header only", Message(0x8001, {}), false, false, false, false},
      {"header shorter than 8 bytes", Bytes{0x02, 0xFD, 0x80, 0x01}, false, false, false, false},
      // A length field near 4 GiB must not wrap around to a small total.
      {"huge length field", Message(0x8002, {0x10, 0x01, 0x0E, 0x80, 0x00}, 0xFFFFFFFC), false,
       false, false, false},
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.bytes.size());
    EXPECT_EQ(TDiagnosticResponseACK::IsValid(c.bytes.data(), n), c.ack) << c.name;
    EXPECT_EQ(TDiagnosticResponse::IsValid(c.bytes.data(), n), c.diag) << c.name;
    EXPECT_EQ(TActiveResponse::IsValid(c.bytes.data(), n), c.ra) << c.name;
    EXPECT_EQ(TAliveCheckRes::IsValid(c.bytes.data(), n), c.alive) << c.name;
  }

  bool positive = false;
  // 13 = 8 header + 5 payload bytes. The optional third argument reports whether the ack is
  // positive (type 0x8002) or negative (type 0x8003).
  ASSERT_TRUE(TDiagnosticResponseACK::IsValid(ack.data(), 13, &positive));
  EXPECT_TRUE(positive);
  ASSERT_TRUE(TDiagnosticResponseACK::IsValid(nack.data(), 13, &positive));
  EXPECT_FALSE(positive);
  // A null buffer of size 0 is rejected rather than dereferenced.
  EXPECT_FALSE(TDiagnosticResponse::IsValid(nullptr, 0));
}

TEST(DoipMessages, RecordsReadFieldsFromBytes) {
  const Bytes nack = Message(0x8003, {0x10, 0x01, 0x0E, 0x80, 0x03});
  // In an ack from the entity, SA is the entity address (0x1001) and TA is the tester address
  // (0x0E80). The code byte is the fifth payload byte.
  const TDiagnosticResponseACK a = TDiagnosticResponseACK::From(nack.data(), 13);
  EXPECT_EQ(a.FRealSA(), 0x1001);
  EXPECT_EQ(a.FRealTA(), 0x0E80);
  EXPECT_EQ(a.FACKCode, 0x03);

  const Bytes diag = Message(0x8001, {0x10, 0x01, 0x0E, 0x80, 0x62, 0xF1, 0x90});
  // 15 = 8 header + 4 address + 3 UDS bytes. The UDS data offset points at the first UDS byte in
  // the raw buffer, index 12 here.
  const TDiagnosticResponse d = TDiagnosticResponse::From(diag.data(), 15);
  EXPECT_EQ(d.UDSDataLength(), 3u);
  EXPECT_EQ(diag[TDiagnosticResponse::kUDSDataOffset], 0x62);

  // Payload is two addresses, the response code, 4 reserved bytes, then the 4 OEM bytes, so
  // FOEM[3] is the last byte, 4.
  const Bytes ra = Message(0x0006, {0x10, 0x01, 0x0E, 0x80, 0x10, 0, 0, 0, 0, 1, 2, 3, 4});
  const TActiveResponse r = TActiveResponse::From(ra.data(), static_cast<uint32_t>(ra.size()));
  EXPECT_EQ(r.FRealSA(), 0x1001);
  EXPECT_EQ(r.FRealTA(), 0x0E80);
  EXPECT_EQ(r.FRoutingActivationResponseCode, 0x10);
  EXPECT_EQ(r.FOEM[3], 4);

  // Without the optional OEM field the record's OEM bytes stay zero (nothing is read
  // past the received bytes).
  const Bytes shortRa = Message(0x0006, {0x10, 0x01, 0x0E, 0x80, 0x10, 0, 0, 0, 0});
  const TActiveResponse s =
      TActiveResponse::From(shortRa.data(), static_cast<uint32_t>(shortRa.size()));
  EXPECT_EQ(s.FOEM[0] | s.FOEM[1] | s.FOEM[2] | s.FOEM[3], 0);

  const Bytes alive = Message(0x0008, {0x0E, 0x80});
  // 10 = 8 header + the 2-byte logical address.
  EXPECT_EQ(TAliveCheckRes::From(alive.data(), 10).FRealLogicAddress(), 0x0E80);
}

// Several codes share one text because the tables hold ranges: 0x07 and 0x0F fall in one reserved
// range, and 0xE0 and 0xFE in the vendor range. The strings are compared exactly, so every
// character of each row's text counts.
TEST(DoipMessages, CodeTexts) {
  struct Case {
    uint8_t code;
    const char* text;
  };
  const Case response[] = {
      {0x00, "Routing activation denied due to unknown source address"},
      {0x06, "Routing activation denied due to unsupported routing activation type"},
      {0x07, "Reserved by this part of ISO 13400"},
      {0x0F, "Reserved by this part of ISO 13400"},
      {0x10, "Routing successfully activated"},
      {0x11, "Routing will be activated; confirmation required"},
      {0x12, "Reserved by this part of ISO 13400"},
      {0xDF, "Reserved by this part of ISO 13400"},
      {0xE0, "Vehicle-manufacturer specific"},
      {0xFE, "Vehicle-manufacturer specific"},
      {0xFF, "Reserved by this part of ISO 13400"},
  };
  for (const Case& c : response) {
    EXPECT_EQ(std::string(GetResponseString(c.code)), c.text) << int(c.code);
  }
  const Case negative[] = {
      {0x00, "Reserved by this part of ISO13400"},
      {0x01, "Reserved by this part of ISO13400"},
      {0x02, "Invalid source address"},
      {0x03, "Unknown target address"},
      {0x08, "Transport protocol error"},
      {0x09, "Reserved by this part of ISO 13400"},
      {0xFF, "Reserved by this part of ISO 13400"},
  };
  for (const Case& c : negative) {
    EXPECT_EQ(std::string(GetNegativeCodeString(c.code)), c.text) << int(c.code);
  }
}

// Each table must split 0x00–0xFF into back-to-back rows. next holds the expected start of the
// following row. FIsRange must be set exactly when a row spans more than one code. Ending at 0x100
// proves the last row stops at 0xFF.
TEST(DoipMessages, CodeTablesCoverEveryCodeInOrder) {
  for (auto rows : {DoipResponseCodeRows(), DoipNegativeCodeRows(), DoipActivationTypeRows()}) {
    // Rows follow each other without gap or overlap from 0x00 to 0xFF.
    int next = 0;
    for (const TDoipCodeRow& row : rows) {
      EXPECT_EQ(row.FLow, next);
      EXPECT_LE(row.FLow, row.FHigh);
      EXPECT_EQ(row.FIsRange, row.FLow != row.FHigh);
      next = row.FHigh + 1;
    }
    EXPECT_EQ(next, 0x100);
  }
}

// GetActivationType maps a list index to a type code: 0–2 map to themselves, 3 to 0xE0 and 4 to
// 0xE1. Indexes past the end (5) or negative (-1) give 0x00. Row 3's text belongs to index 3, code
// 0xE0.
TEST(DoipMessages, ActivationTypes) {
  const std::pair<int32_t, uint8_t> cases[] = {{0, 0x00}, {1, 0x01}, {2, 0x02}, {3, 0xE0},
                                               {4, 0xE1}, {5, 0x00}, {-1, 0x00}};
  for (auto [index, value] : cases) EXPECT_EQ(GetActivationType(index), value) << index;
  EXPECT_STREQ(DoipActivationTypeRows()[3].FText, "Central Security");
}

}  // namespace
