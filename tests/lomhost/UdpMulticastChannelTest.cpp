// The CAN bus shared over UDP multicast: the datagram form python-can writes, the
// datagrams it refuses, and channels of one process exchanging frames on a group of
// their own (each test has its own group and a free port, so parallel tests and other
// programs on the default port never meet).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lomhost/services/ExternalCanChannel.h"
#include "lomhost/services/LomHostServices.h"
#include "lomhost/services/UdpMulticastChannel.h"
#include "support/MulticastPorts.h"

namespace {

using lomhost::CanChannelSpec;
using lomhost::UdpMulticastChannel;
using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte, so an odd final digit is dropped; std::stoul throws on a pair
// that is not hex.
Bytes FromHex(const std::string& AHex) {
  Bytes out;
  for (size_t i = 0; i + 1 < AHex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(AHex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Builds a frame with no data bytes beyond AData, whose size must fit FData, and lets LengthToDLC
// derive the DLC code from the byte count.
TLIBCANFD Frame(uint32_t AId, Bytes AData, bool AExtended = false, bool AFd = false) {
  TLIBCANFD f{};
  f.FIdentifier = static_cast<int32_t>(AId);
  f.SetStd(!AExtended);
  f.SetIsFD(AFd);
  f.FDLC = LengthToDLC(static_cast<uint32_t>(AData.size()));
  if (!AData.empty()) std::memcpy(f.FData, AData.data(), AData.size());
  return f;
}

// Compares only AGot.DataLength() data bytes, so bytes past the frame's length may differ without
// a failure.
void ExpectSameFrame(const TLIBCANFD& AGot, const TLIBCANFD& AWant, const std::string& AName) {
  // Copies: the record is packed, and a reference to its field may be misaligned.
  EXPECT_EQ(int32_t{AGot.FIdentifier}, int32_t{AWant.FIdentifier}) << AName;
  EXPECT_EQ(AGot.FProperties, AWant.FProperties) << AName;
  EXPECT_EQ(AGot.FFDProperties, AWant.FFDProperties) << AName;
  EXPECT_EQ(AGot.FDLC, AWant.FDLC) << AName;
  EXPECT_EQ(0, std::memcmp(AGot.FData, AWant.FData, AGot.DataLength())) << AName;
}

// Datagrams as python-can 4's pack_message writes them (captured from it).
struct PythonFixture {
  const char* name;
  double timestamp;
  // The datagram in hex must both come from encoding this frame with the timestamp and decode back
  // to it.
  TLIBCANFD frame;
  const char* hex;
};

// Covers a classic frame, an extended one, a CAN FD frame with bit rate switch and error state
// indicator, and an extended remote frame.
std::vector<PythonFixture> PythonFixtures() {
  TLIBCANFD fd = Frame(0x123, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false, true);
  fd.SetIsBRS(true);
  fd.FFDProperties |= TLIBCANFD::kESIFlag;
  TLIBCANFD remote = Frame(0x1ABCDE, {}, true);
  remote.SetData(false);
  // A remote frame keeps a DLC of 4 while carrying no data bytes, so the wire form must not derive
  // the DLC from the data.
  remote.FDLC = 4;
  return {
      {"classic", 1.5, Frame(0x7E0, {0x02, 0x10, 0x03}),
       "8ba974696d657374616d70cb3ff8000000000000ae6172626974726174696f6e5f6964cd07e0ae69735f657"
       "874656e6465645f6964c2af69735f72656d6f74655f6672616d65c2ae69735f6572726f725f6672616d65c2"
       "a76368616e6e656cc0a3646c6303a464617461c403021003a569735f6664c2ae626974726174655f7377697"
       "46368c2b56572726f725f73746174655f696e64696361746f72c2"},
      {"extended", 0.0, Frame(0x18DA10F1, {0, 1, 2, 3, 4, 5, 6, 7}, true),
       "8ba974696d657374616d70cb0000000000000000ae6172626974726174696f6e5f6964ce18da10f1ae69735"
       "f657874656e6465645f6964c3af69735f72656d6f74655f6672616d65c2ae69735f6572726f725f6672616d"
       "65c2a76368616e6e656cc0a3646c6308a464617461c4080001020304050607a569735f6664c2ae626974726"
       "174655f737769746368c2b56572726f725f73746174655f696e64696361746f72c2"},
      {"fd-brs-esi", 2.25, fd,
       "8ba974696d657374616d70cb4002000000000000ae6172626974726174696f6e5f6964cd0123ae69735f657"
       "874656e6465645f6964c2af69735f72656d6f74655f6672616d65c2ae69735f6572726f725f6672616d65c2"
       "a76368616e6e656cc0a3646c630ca464617461c40c000102030405060708090a0ba569735f6664c3ae62697"
       "4726174655f737769746368c3b56572726f725f73746174655f696e64696361746f72c3"},
      {"remote", 3.0, remote,
       "8ba974696d657374616d70cb4008000000000000ae6172626974726174696f6e5f6964ce001abcdeae69735"
       "f657874656e6465645f6964c3af69735f72656d6f74655f6672616d65c3ae69735f6572726f725f6672616d"
       "65c2a76368616e6e656cc0a3646c6304a464617461c400a569735f6664c2ae626974726174655f737769746"
       "368c2b56572726f725f73746174655f696e64696361746f72c2"},
  };
}

TEST(UdpMulticastWire, WritesAndReadsExactlyWhatPythonCanDoes) {
  for (const PythonFixture& f : PythonFixtures()) {
    // Byte-for-byte equality means the encoder must match the fixture's key order and the width it
    // picks for each integer, not just its meaning.
    EXPECT_EQ(UdpMulticastChannel::Encode(f.frame, f.timestamp), FromHex(f.hex)) << f.name;
    const Bytes wire = FromHex(f.hex);
    TLIBCANFD back{};
    std::string why;
    // The channel index handed to Decode, 2 here, is what the decoded frame reports in FIdxChn
    // (checked below).
    ASSERT_EQ(UdpMulticastChannel::Decode(wire.data(), wire.size(), 2, &back, &why),
              UdpMulticastChannel::DecodeResult::Frame)
        << f.name << ": " << why;
    EXPECT_EQ(back.FIdxChn, 2) << f.name;
    ExpectSameFrame(back, f.frame, f.name);
  }
}

TEST(UdpMulticastWire, ClassicDlcAboveEightAndOddFdLengths) {
  // A classic DLC code 9..15 still carries 8 bytes, as python-can counts them.
  TLIBCANFD classic = Frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
  // DLC codes 9..15 mean more than 8 bytes only for CAN FD; on a classic frame they still carry
  // the 8 bytes set above.
  classic.FDLC = 15;
  const Bytes wire = UdpMulticastChannel::Encode(classic, 0);
  TLIBCANFD back{};
  std::string why;
  ASSERT_EQ(UdpMulticastChannel::Decode(wire.data(), wire.size(), 0, &back, &why),
            UdpMulticastChannel::DecodeResult::Frame)
      << why;
  // Decoding writes the byte count back as DLC 8, not the 15 that was encoded.
  EXPECT_EQ(back.FDLC, 8);

  // python-can allows a CAN FD frame of 13 bytes; it becomes 16 with zero padding.
  TLIBCANFD big = Frame(0x100, Bytes(16, 0xAA), false, true);
  Bytes odd = UdpMulticastChannel::Encode(big, 0);
  // Rewrite "dlc" 16 -> 13 and cut the data to 13 bytes.
  const Bytes dlcKey = {0xA3, 'd', 'l', 'c', 16};
  auto at = std::search(odd.begin(), odd.end(), dlcKey.begin(), dlcKey.end());
  ASSERT_NE(at, odd.end());
  at[4] = 13;
  // The data field is a msgpack bin8 with a one-byte length; here it is 16.
  const Bytes dataHead = {0xC4, 16};
  auto data = std::search(odd.begin(), odd.end(), dataHead.begin(), dataHead.end());
  ASSERT_NE(data, odd.end());
  data[1] = 13;
  // Drops the last three of the 16 data bytes so that the length byte and the body agree on 13.
  odd.erase(data + 2 + 13, data + 2 + 16);
  ASSERT_EQ(UdpMulticastChannel::Decode(odd.data(), odd.size(), 0, &back, &why),
            UdpMulticastChannel::DecodeResult::Frame)
      << why;
  // Decode rounds 13 up to the next valid CAN FD length, 16; byte index 12 keeps its 0xAA, and
  // indexes 13..15 are zero.
  EXPECT_EQ(back.DataLength(), 16u);
  EXPECT_EQ(back.FData[12], 0xAA);
  EXPECT_EQ(back.FData[13], 0x00);
}

// A small msgpack writer for the refused datagrams, independent of the channel's own.
struct Pack {
  Bytes b;
  // Returns *this so that calls can be chained, as MapOf does with a key and its value.
  Pack& Raw(Bytes ABytes) {
    b.insert(b.end(), ABytes.begin(), ABytes.end());
    return *this;
  }
  // A msgpack fixstr keeps the length in the low five bits, so the text must be shorter than 32
  // bytes.
  static Bytes Str(const std::string& AText) {
    Bytes out{static_cast<uint8_t>(0xA0 | AText.size())};
    out.insert(out.end(), AText.begin(), AText.end());
    return out;
  }
  // Always writes the five-byte uint32 form, even for small values, so Decode must accept integers
  // wider than the channel's own encoder writes.
  static Bytes Uint(uint32_t AValue) {
    return {0xCE, static_cast<uint8_t>(AValue >> 24), static_cast<uint8_t>(AValue >> 16),
            static_cast<uint8_t>(AValue >> 8), static_cast<uint8_t>(AValue)};
  }
  static Bytes Bool(bool AValue) { return {static_cast<uint8_t>(AValue ? 0xC3 : 0xC2)}; }
  // A msgpack bin8 of ASize filler bytes; ASize must stay below 256 because the length is one
  // byte.
  static Bytes Bin(size_t ASize) {
    Bytes out{0xC4, static_cast<uint8_t>(ASize)};
    out.resize(2 + ASize, 0x55);
    return out;
  }
};

using Fields = std::vector<std::pair<std::string, Bytes>>;

// A valid classic frame with id 0x7E0, DLC 3 and three data bytes; each refusal case below changes
// one or a few of its eleven fields.
Fields GoodFields() {
  return {{"timestamp", {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
          {"arbitration_id", Pack::Uint(0x7E0)},
          {"is_extended_id", Pack::Bool(false)},
          {"is_remote_frame", Pack::Bool(false)},
          {"is_error_frame", Pack::Bool(false)},
          {"channel", {0xC0}},
          {"dlc", Pack::Uint(3)},
          {"data", Pack::Bin(3)},
          {"is_fd", Pack::Bool(false)},
          {"bitrate_switch", Pack::Bool(false)},
          {"error_state_indicator", Pack::Bool(false)}};
}

// A msgpack fixmap holds at most 15 pairs in its first byte, enough for eleven fields plus the
// additions the cases make.
Bytes MapOf(const Fields& AFields) {
  Pack p;
  p.Raw({static_cast<uint8_t>(0x80 | AFields.size())});
  for (const auto& [key, value] : AFields) p.Raw(Pack::Str(key)).Raw(value);
  return p.b;
}

// The good map with some fields replaced (an empty value removes the field).
Bytes With(Fields AChanges) {
  // Each change is applied in turn: an empty value removes the key, an existing key gets the new
  // value, and an unknown key is appended at the end.
  Fields f = GoodFields();
  for (const auto& [key, value] : AChanges) {
    auto it =
        std::find_if(f.begin(), f.end(), [&](const auto& AField) { return AField.first == key; });
    if (value.empty()) {
      f.erase(it);
    } else if (it != f.end()) {
      it->second = value;
    } else {
      f.emplace_back(key, value);
    }
  }
  return MapOf(f);
}

TEST(UdpMulticastWire, RefusesDatagramsThatAreNoFrameWithTheReason) {
  struct Case {
    const char* name;
    Bytes datagram;
    const char* reason;
  };
  // A valid map followed by one msgpack nil byte (0xC0), which Decode must count as a trailing
  // byte rather than ignore.
  Bytes trailing = With({});
  trailing.push_back(0xC0);
  const Bytes good = With({});
  // Dropping the last three bytes leaves the final boolean value and part of its key missing, so
  // the map cannot be read to its end.
  const Bytes cut(good.begin(), good.end() - 3);
  // Decode must report this declared element count as not msgpack rather than act on a count the
  // datagram cannot hold.
  const Bytes hugeArray = {0xDD, 0x7F, 0xFF, 0xFF, 0xFF};  // array of 2^31 elements, no body
  // Each case pairs a datagram with a substring that the reason text must contain, so the wording
  // of those parts is part of the contract.
  const Case cases[] = {
      {"empty", {}, "empty datagram"},
      {"not msgpack", {0xC1}, "not msgpack"},
      {"cut short", cut, "not msgpack"},
      {"hostile size", hugeArray, "not msgpack"},
      {"not a map", {0x93, 1, 2, 3}, "not a msgpack map"},
      {"key not text", {0x81, 0x01, 0x02}, "key is not a string"},
      {"trailing bytes", trailing, "1 bytes after the message map"},
      {"missing id", With({{"arbitration_id", {}}}), "'arbitration_id' is missing"},
      {"missing data", With({{"data", {}}}), "'data' is missing"},
      {"twice", MapOf([] {
         // The map has twelve pairs, with "dlc" both in its place and again at the end.
         Fields f = GoodFields();
         f.emplace_back("dlc", Pack::Uint(3));
         return f;
       }()),
       "'dlc' appears twice"},
      {"id as text", With({{"arbitration_id", Pack::Str("7E0")}}), "'arbitration_id' is not a"},
      {"negative id", With({{"arbitration_id", {0xFF}}}), "'arbitration_id' is not a"},
      {"11-bit id too big", With({{"arbitration_id", Pack::Uint(0x800)}}), "above the 11-bit"},
      {"29-bit id too big",
       With({{"arbitration_id", Pack::Uint(0x20000000)}, {"is_extended_id", Pack::Bool(true)}}),
       "above the 29-bit"},
      {"flag as int", With({{"is_fd", {0x01}}}), "'is_fd' is not a boolean"},
      {"data as text", With({{"data", Pack::Str("abc")}}), "'data' is not a byte string"},
      {"data as list", With({{"data", {0x93, 1, 2, 3}}}), "'data' is not a byte string"},
      {"classic dlc 9", With({{"dlc", Pack::Uint(9)}, {"data", Pack::Bin(9)}}), "above 8"},
      {"fd dlc 65",
       With({{"dlc", Pack::Uint(65)}, {"data", Pack::Bin(65)}, {"is_fd", Pack::Bool(true)}}),
       "above 64"},
      {"dlc and data differ", With({{"dlc", Pack::Uint(4)}}), "does not match 3 data bytes"},
      {"brs on classic", With({{"bitrate_switch", Pack::Bool(true)}}), "classic frame"},
      {"remote fd",
       With({{"is_remote_frame", Pack::Bool(true)},
             {"is_fd", Pack::Bool(true)},
             {"data", Pack::Bin(0)},
             {"dlc", Pack::Uint(0)}}),
       "CAN FD frame cannot be a remote"},
      {"remote with data", With({{"is_remote_frame", Pack::Bool(true)}}), "carries data"},
      {"negative time", With({{"timestamp", {0xCB, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}}}), "negative"},
      {"time as text", With({{"timestamp", Pack::Str("now")}}), "'timestamp' is not a number"},
  };
  // Every case must come back Invalid, and the reason written to why must name the fault.
  for (const Case& c : cases) {
    TLIBCANFD out{};
    std::string why;
    EXPECT_EQ(UdpMulticastChannel::Decode(c.datagram.data(), c.datagram.size(), 0, &out, &why),
              UdpMulticastChannel::DecodeResult::Invalid)
        << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
  // Error frames are valid datagrams, reported apart; unknown keys are ignored.
  TLIBCANFD out{};
  std::string why;
  // An error frame is not Invalid, but Decode reports it as ErrorFrame instead of Frame.
  const Bytes error = With({{"is_error_frame", Pack::Bool(true)}});
  EXPECT_EQ(UdpMulticastChannel::Decode(error.data(), error.size(), 0, &out, &why),
            UdpMulticastChannel::DecodeResult::ErrorFrame);
  // An added key and a channel changed from nil to text still give a frame, so neither key is
  // checked.
  const Bytes extra = With({{"is_rx", Pack::Bool(true)}, {"channel", Pack::Str("vcan0")}});
  EXPECT_EQ(UdpMulticastChannel::Decode(extra.data(), extra.size(), 0, &out, &why),
            UdpMulticastChannel::DecodeResult::Frame)
      << why;
}

TEST(UdpMulticastSpec, ParsesEveryForm) {
  struct Case {
    const char* text;
    CanChannelSpec::Kind kind;
    const char* name;
    uint16_t port;
  };
  using K = CanChannelSpec::Kind;
  // Each form gives its kind, name and port; "udpmc" without a group falls back to
  // kDefaultGroupV6, and a missing port falls back to 43113.
  const Case good[] = {
      {"socketcan:vcan0", K::SocketCan, "vcan0", 0},
      {"udpmc", K::UdpMulticast, UdpMulticastChannel::kDefaultGroupV6, 43113},
      {"udpmc:239.74.163.2", K::UdpMulticast, "239.74.163.2", 43113},
      {"udpmc:239.1.2.3:43200", K::UdpMulticast, "239.1.2.3", 43200},
      {"udpmc:ff15::1", K::UdpMulticast, "ff15::1", 43113},
      {"udpmc:ff15::1:4320", K::UdpMulticast, "ff15::1:4320", 43113},  // a bare group: no port
      {"udpmc:[ff15::1]", K::UdpMulticast, "ff15::1", 43113},
      {"udpmc:[ff15::1]:43200", K::UdpMulticast, "ff15::1", 43200},
  };
  for (const Case& c : good) {
    CanChannelSpec spec;
    std::string error;
    ASSERT_TRUE(lomhost::ParseCanChannelSpec(c.text, &spec, &error)) << c.text << ": " << error;
    EXPECT_EQ(spec.kind, c.kind) << c.text;
    EXPECT_EQ(spec.name, c.name) << c.text;
    EXPECT_EQ(spec.port, c.port) << c.text;
    // The canonical text reads back as the same channel.
    CanChannelSpec again;
    // Parsing spec.Text() must give an equal spec, which holds the canonical text to the same
    // grammar as user input.
    ASSERT_TRUE(lomhost::ParseCanChannelSpec(spec.Text(), &again, &error)) << spec.Text();
    EXPECT_EQ(again, spec) << spec.Text();
  }
  // Each bad text is paired with a substring that the error must contain; an empty port is
  // reported as "(none)".
  const std::pair<const char*, const char*> bad[] = {
      {"udpmc:", "use udpmc"},
      {"udpmcx", "unknown channel 'udpmcx'"},
      {"udpmc:10.1.2.3", "not a multicast group"},
      {"udpmc:fe80::1", "not a multicast group"},
      {"udpmc:239.1.2", "not an IPv4 address"},
      {"udpmc:239.1.2.3:0", "port '0'"},
      {"udpmc:239.1.2.3:65536", "port '65536'"},
      {"udpmc:239.1.2.3:", "port '(none)'"},
      {"udpmc:239.1.2.3:4x", "port '4x'"},
      {"udpmc:[ff15::1", "no ']'"},
      {"udpmc:[ff15::1]43200", "':PORT' expected"},
      {"udpmc:[239.1.2.3]:43200", "brackets hold an IPv6 group"},
      {"udpmc:ff15::zz", "not an IPv6 address"},
      {"socketcan:", "bad interface name"},
      {"tcp:1", "unknown channel 'tcp:1'"},
  };
  for (const auto& [text, reason] : bad) {
    CanChannelSpec spec;
    std::string error;
    EXPECT_FALSE(lomhost::ParseCanChannelSpec(text, &spec, &error)) << text;
    EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
  }
  // The desktop's setting also takes a bare interface name.
  CanChannelSpec spec;
  std::string error;
  // The setting form also accepts a bare interface name and turns it into the socketcan spec.
  ASSERT_TRUE(lomhost::ParseCanChannelSetting("can0", &spec, &error));
  EXPECT_EQ(spec.Text(), "socketcan:can0");
  // A path-like name is refused, so the setting cannot name anything but a plain interface.
  EXPECT_FALSE(lomhost::ParseCanChannelSetting("../etc", &spec, &error));
}

// Collects what a channel hands on, for waits with a deadline.
struct Sink {
  // Guards frames and warnings, which the channel's reader thread fills while the test thread
  // reads them.
  std::mutex mu;
  std::condition_variable cv;
  // Each frame is paired with the channel's own-echo flag: true when the datagram came from the
  // same channel.
  std::vector<std::pair<TLIBCANFD, bool>> frames;
  std::vector<std::string> warnings;
  // Each callback appends under the lock and wakes the waiters, so WaitFrames sees every addition.
  UdpMulticastChannel::FrameFn Fn() {
    return [this](const TLIBCANFD& AFrame, bool AOwn) {
      std::lock_guard<std::mutex> g(mu);
      frames.emplace_back(AFrame, AOwn);
      cv.notify_all();
    };
  }
  UdpMulticastChannel::LogFn Log() {
    return [this](const std::string& AText) {
      std::lock_guard<std::mutex> g(mu);
      warnings.push_back(AText);
      cv.notify_all();
    };
  }
  // Returns false if ACount frames have not arrived within 10 seconds, which the callers turn into
  // a failed assertion instead of a hang.
  bool WaitFrames(size_t ACount) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= ACount; });
  }
};

// Two channels join one group and port with channel indexes 0 and 1; multicast loopback lets each
// see both its own datagrams and the other's.
void ExchangeAllFrameKinds(const std::string& AGroup) {
  const uint16_t port = testsupport::FreeUdpPort();
  ASSERT_NE(port, 0);
  Sink sa, sb;  // outlive the channels, whose readers write into them
  UdpMulticastChannel a, b;
  std::string error;
  // On failure, Open writes its reason to error, which the assertion then prints.
  ASSERT_TRUE(a.Open(AGroup, port, 0, sa.Fn(), &error)) << error;
  ASSERT_TRUE(b.Open(AGroup, port, 1, sb.Fn(), &error)) << error;

  TLIBCANFD fd = Frame(0x321, Bytes(64, 0x5A), false, true);
  fd.SetIsBRS(true);
  fd.FFDProperties |= TLIBCANFD::kESIFlag;
  TLIBCANFD remote = Frame(0x7FF, {});
  remote.SetData(false);
  // A remote frame with DLC 8 and no data, which must survive the exchange with its DLC unchanged.
  remote.FDLC = 8;
  const std::vector<std::pair<std::string, TLIBCANFD>> sent = {
      {"classic", Frame(0x7E0, {0x02, 0x10, 0x03})},
      {"extended", Frame(0x18DA10F1, {1, 2, 3, 4, 5, 6, 7, 8}, true)},
      {"fd", fd},
      {"remote", remote},
  };
  // All four frames are written before any wait, so they arrive in the order they were sent.
  for (const auto& [name, frame] : sent) ASSERT_TRUE(a.Write(frame)) << name;
  // b must see each of a's frames as foreign, and a must get every one of them back as its own
  // echo.
  ASSERT_TRUE(sb.WaitFrames(sent.size()));
  ASSERT_TRUE(sa.WaitFrames(sent.size()));
  {
    std::lock_guard<std::mutex> g(sb.mu);
    for (size_t i = 0; i < sent.size(); ++i) {
      // The receiver stamps FIdxChn with its own index, 1, and not with the sender's index.
      EXPECT_FALSE(sb.frames[i].second) << sent[i].first << " is foreign to b";
      EXPECT_EQ(sb.frames[i].first.FIdxChn, 1);
      ExpectSameFrame(sb.frames[i].first, sent[i].second, sent[i].first);
    }
  }
  {
    std::lock_guard<std::mutex> g(sa.mu);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(sa.frames[i].second) << sent[i].first << " is a's own echo";
    }
  }
  // And the other way: b's frame is b's echo and foreign to a.
  ASSERT_TRUE(b.Write(Frame(0x7E8, {0x06, 0x50, 0x03})));
  ASSERT_TRUE(sa.WaitFrames(sent.size() + 1));
  ASSERT_TRUE(sb.WaitFrames(sent.size() + 1));
  {
    std::lock_guard<std::mutex> g(sa.mu);
    EXPECT_FALSE(sa.frames.back().second);
    EXPECT_EQ(int32_t{sa.frames.back().first.FIdentifier}, 0x7E8);
  }
  // received counts only foreign frames: a got 1 from b, while its 4 echoes go to ownEchoes.
  EXPECT_EQ(a.GetStats().sent, sent.size());
  EXPECT_EQ(a.GetStats().ownEchoes, sent.size());
  EXPECT_EQ(a.GetStats().received, 1u);
  EXPECT_EQ(b.GetStats().received, sent.size());
  EXPECT_EQ(b.GetStats().ownEchoes, 1u);
  // After Close the channel reports closed and refuses Write.
  a.Close();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_FALSE(a.Write(Frame(0x100, {1})));
}

TEST(UdpMulticastChannel, TwoChannelsExchangeEveryFrameKindOnIPv4) {
  ExchangeAllFrameKinds(testsupport::UniqueGroupV4());
}

// Whether this machine routes IPv6 multicast at all (a host without IPv6 does not).
bool HasIPv6MulticastRoute(const std::string& AGroup) {
  // Any failure to create the socket counts as no route.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);
  ::inet_pton(AF_INET6, AGroup.c_str(), &to.sin6_addr);
  // Connecting a UDP socket sends nothing; it only asks the kernel for a route to the group, and
  // it fails when there is none.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  ::close(fd);
  return ok;
}

// The group's next-to-last field is the process id mapped into 1000..9999, so pid 12345 gives
// 12345 % 9000 + 1000 = 4345, followed by ":1".
TEST(UdpMulticastChannel, TwoChannelsExchangeEveryFrameKindOnIPv6) {
  // The default group's scope (site-local, ff15::/16), an address of this test's own.
  const std::string group =
      "ff15:7079:7468:6f6e:6465:6d6f:" + std::to_string(::getpid() % 9000 + 1000) + ":1";
  if (!HasIPv6MulticastRoute(group)) {
    // A machine without IPv6 multicast (a bare network namespace) cannot carry the
    // exchange; there the channel must refuse in words, naming the group, as python-can
    // does. The exchange itself is the same code on IPv4 (the test above).
    const uint16_t port = testsupport::FreeUdpPort();
    ASSERT_NE(port, 0);
    UdpMulticastChannel channel;
    std::string error;
    // A null frame callback is enough here, because Open must fail before any datagram could
    // arrive.
    EXPECT_FALSE(channel.Open(group, port, 0, nullptr, &error));
    // The error names the group in bracketed spec form, as a user would write it to select this
    // channel.
    EXPECT_NE(error.find("udpmc:[" + group + "]"), std::string::npos) << error;
    EXPECT_FALSE(channel.IsOpen());
    return;
  }
  ExchangeAllFrameKinds(group);
}

TEST(UdpMulticastChannel, SkipsBadDatagramsWithCountsAndRateLimitedWarnings) {
  const std::string group = testsupport::UniqueGroupV4();
  const uint16_t port = testsupport::FreeUdpPort();
  ASSERT_NE(port, 0);
  Sink sink;
  UdpMulticastChannel channel;
  channel.SetLogSink(sink.Log());
  std::string error;
  ASSERT_TRUE(channel.Open(group, port, 0, sink.Fn(), &error)) << error;

  // A plain UDP sender on the group, as a damaged or hostile peer would be.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // A TTL of 1 keeps the test's datagrams on the local link.
  const int ttl = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  auto send = [&](const Bytes& AData) {
    ASSERT_EQ(
        ::sendto(fd, AData.data(), AData.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(AData.size()));
  };
  const int kGarbage = 12;
  // Each datagram starts with 0xC1, a byte msgpack never uses, so all 12 should count as
  // malformed.
  for (int i = 0; i < kGarbage; ++i) send({0xC1, static_cast<uint8_t>(i)});
  // Longer than kMaxDatagram, so it must count as truncated and not be decoded.
  send(Bytes(UdpMulticastChannel::kMaxDatagram + 100, 0x80));  // too long
  send(With({{"is_error_frame", Pack::Bool(true)}}));
  // The good frame is sent last, and waiting for it ensures the earlier datagrams were handled
  // before the counters are read.
  send(With({}));  // a good frame still comes through after all that
  ASSERT_TRUE(sink.WaitFrames(1));
  ::close(fd);

  const auto stats = channel.GetStats();
  // Each kind of bad datagram goes to its own counter, and only the valid frame counts as
  // received.
  EXPECT_EQ(stats.malformed, static_cast<uint64_t>(kGarbage));
  EXPECT_EQ(stats.truncated, 1u);
  EXPECT_EQ(stats.errorFrames, 1u);
  EXPECT_EQ(stats.received, 1u);
  std::lock_guard<std::mutex> g(sink.mu);
  EXPECT_FALSE(sink.frames[0].second);
  // A burst of warnings, then silence within the interval: far fewer lines than datagrams.
  ASSERT_FALSE(sink.warnings.empty());
  // Fewer warnings than malformed datagrams show that warnings are rate-limited, not written once
  // per datagram.
  EXPECT_LT(sink.warnings.size(), static_cast<size_t>(kGarbage));
  // The first warning must name the sender's address, the reason and the channel's spec text; only
  // the address's first character is fixed here.
  EXPECT_NE(sink.warnings[0].find("skipped a datagram from 1"), std::string::npos)
      << sink.warnings[0];
  EXPECT_NE(sink.warnings[0].find("not msgpack"), std::string::npos) << sink.warnings[0];
  EXPECT_NE(sink.warnings[0].find("udpmc:" + group + ":" + std::to_string(port)), std::string::npos)
      << sink.warnings[0];
}

TEST(UdpMulticastChannel, OpenRefusalsNameTheGroupAndReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "not a multicast address"},
      {"ff15::zz", "not an IPv6 address"},
      {"239.1.2", "not an IPv4 address"},
  };
  for (const auto& [group, reason] : cases) {
    UdpMulticastChannel channel;
    std::string error;
    // No socket is opened for the port, since each group is refused first; the error must name
    // both the reason and the group.
    EXPECT_FALSE(channel.Open(group, 43999, 0, nullptr, &error)) << group;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    EXPECT_NE(error.find(group), std::string::npos) << error;
    EXPECT_FALSE(channel.IsOpen());
  }
}

// The host maps a channel to the shared bus: its own frames come back as the
// transmit confirmation (Tx to the host's node, seen once by the other nodes), and a
// peer's frames arrive as received frames.
TEST(UdpMulticastChannel, HostChannelMappedToTheSharedBus) {
  const std::string group = testsupport::UniqueGroupV4();
  const uint16_t port = testsupport::FreeUdpPort();
  ASSERT_NE(port, 0);
  lomhost::HostServices host;
  std::string error;
  const std::string spec = "udpmc:" + group + ":" + std::to_string(port);
  // Maps host channel 1 to the multicast spec, and mapping the same channel again is refused with
  // the spec that is already in place.
  ASSERT_TRUE(host.MapChannel(1, spec, &error)) << error;
  EXPECT_FALSE(host.MapChannel(1, spec, &error));
  EXPECT_NE(error.find("already mapped to '" + spec + "'"), std::string::npos) << error;
  // A unicast group is refused while the spec is still being parsed, so channel 0 stays unmapped.
  EXPECT_FALSE(host.MapChannel(0, "udpmc:1.2.3.4", &error));
  EXPECT_NE(error.find("not a multicast group"), std::string::npos) << error;

  Sink peerSink;
  UdpMulticastChannel peer;
  ASSERT_TRUE(peer.Open(group, port, 0, peerSink.Fn(), &error)) << error;

  Sink onBus;  // a second node of the host's bus
  // Holding probe keeps this node attached for the rest of the test; its bool slot records GetTX
  // rather than an own-echo flag.
  auto probe = host.Bus().Attach("probe", [&](const TLIBCANFD& AFrame) {
    std::lock_guard<std::mutex> g(onBus.mu);
    onBus.frames.emplace_back(AFrame, AFrame.GetTX());
    onBus.cv.notify_all();
  });
  TLIBCANFD out = Frame(0x7E0, {0x02, 0x3E, 0x00});
  out.FIdxChn = 1;
  // A frame sent on channel 1 through the host must reach the peer over the group and appear on
  // the host's bus.
  ASSERT_TRUE(host.AppManager()->TransmitCANFDAsync(out));
  ASSERT_TRUE(peerSink.WaitFrames(1));
  ASSERT_TRUE(onBus.WaitFrames(1));
  ASSERT_TRUE(peer.Write(Frame(0x7E8, {0x02, 0x7E, 0x00})));
  ASSERT_TRUE(onBus.WaitFrames(2));
  // Flush drains the bus, so a second copy of the host's frame, coming back from its multicast
  // echo, would show up in the count below.
  ASSERT_TRUE(host.Bus().Flush());
  std::lock_guard<std::mutex> g(onBus.mu);
  // Exactly two entries: the host's frame appears once despite its echo, and the peer's frame
  // arrives on channel 1.
  ASSERT_EQ(onBus.frames.size(), 2u) << "the host's frame is on its bus once";
  EXPECT_EQ(int32_t{onBus.frames[0].first.FIdentifier}, 0x7E0);
  EXPECT_EQ(onBus.frames[0].first.FIdxChn, 1);
  EXPECT_EQ(int32_t{onBus.frames[1].first.FIdentifier}, 0x7E8);
  EXPECT_EQ(onBus.frames[1].first.FIdxChn, 1);
}

}  // namespace
