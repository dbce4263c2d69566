/*
 * Implements the DoIP transport: a receive buffer (TRevDataNode) that keeps consumed, unconsumed
 * and free bytes in one array, and a stream reader (TDoipStream) that polls the IP client and
 * hands out whole messages one by one. On top of these sit the TDoip_TP instance with its
 * settings, connect and disconnect, and two synchronous exchanges: a diagnostic request and a
 * routing activation. Each exchange builds its message with TDOIPPDU, sends it and reports it to
 * the transmit callback. It then loops on TDoipStream::Next until a matching answer, a timeout, a
 * closed connection or a stream that cannot be followed; alive check requests are answered along
 * the way, and other messages are logged and dropped. The settings are copied under FSettingsLock
 * when an exchange starts, and the C entry points resolve a handle to a shared instance through a
 * slot registry.
 */
#include "transport/DoipTransport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <exception>
#include <string>

#include "host/HostServices.h"
#include "host/SlotTable.h"
#include "transport/DoipMessages.h"

// The response-pending tracker's codes are returned unchanged as this transport's results, so both
// code sets must stay equal.
static_assert(tp_doip_pending_limit == response_pending_limit &&
              tp_doip_pending_timeout == response_pending_timeout);

namespace {

// Bus kind passed to every callback.
constexpr uint8_t kBusKindDoIP = 3;
// Port numbers the IP client is created with; reception is by polling, so they only
// identify the client to the host.
constexpr uint16_t kIPClientPort1 = 1234;
constexpr uint16_t kIPClientPort2 = 5678;

// Send failures of both exchanges are logged here, before doip_uds_tx_failed is returned.
void LogTransmitFailed() {
  vLogLang("Transmit PDU Failed", LVL_ERROR);
}
// Used by StreamFailure for every status other than Closed.
void LogReceiveTimeout() {
  vLogLang("Receive PDU Timeout", LVL_ERROR);
}

// Big-endian 16-bit value from two readable bytes: 0x80 0x01 gives 0x8001.
uint16_t Be16(const uint8_t* AData) {
  return static_cast<uint16_t>((AData[0] << 8) | AData[1]);
}
// Each byte is widened before shifting, so a first byte of 0x80 or more cannot reach the sign bit
// of int. Example: 00 00 00 0D gives 13.
uint32_t Be32(const uint8_t* AData) {
  return (static_cast<uint32_t>(AData[0]) << 24) | (static_cast<uint32_t>(AData[1]) << 16) |
         (static_cast<uint32_t>(AData[2]) << 8) | AData[3];
}

// Zero-padded uppercase hex of at least ADigits digits: Hex(0x8001, 4) gives "0x8001", Hex(5, 2)
// gives "0x05". snprintf truncates to the 16-byte buffer.
std::string Hex(uint32_t AValue, int ADigits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*X", ADigits, AValue);
  return buf;
}

// Header versions accepted from an entity: ISO 13400-2:2012 and :2019.
bool SupportedHeader(const uint8_t* AData) {
  // Reads two bytes. Version 2 needs the inverse byte 0xFD, version 3 needs 0xFC.
  return (AData[0] == 0x02 || AData[0] == 0x03) && AData[1] == static_cast<uint8_t>(~AData[0]);
}

// The generic header pattern: a version byte followed by its inverse.
bool HeaderPattern(const uint8_t* AData) {
  // Checks only the inverse, for any version, so Next can tell a header of another version (which
  // it skips) from bytes that are no header at all.
  return AData[1] == static_cast<uint8_t>(~AData[0]);
}

// Whole DoIP messages, one by one, from the TCP stream of one exchange. Messages
// of another protocol version are skipped; bytes that are no header (the inverse
// version byte does not match, or a skip would exceed the discard bound) are
// reported as InvalidHeader, left at the process pointer; a message longer than the
// receive buffer is reported so the exchange can take its start and drop the rest.
class TDoipStream {
 public:
  // Message also means success for Fill, Drop and Read. Any other value ends the wait it came
  // from.
  enum class TStatus { Message, Timeout, Closed, TooLong, InvalidHeader };

  // Only references are held. All stream state lives in the node, and both objects must outlive
  // the stream.
  TDoipStream(TMPDynIPIO& AClient, TRevDataNode& ANode) : FClient(AClient), FNode(ANode) {}

  // The next message (FType, FPayload, FPayloadLength), until the tick ADeadline.
  // TooLong leaves its header at the process pointer.
  TStatus Next(uint64_t ADeadline) {
    // Each pass either judges the header at the process pointer or reads more bytes.
    for (;;) {
      // Nothing is judged until the whole 8-byte header is buffered.
      if (FNode.FUnProcDataSize >= 8) {
        const uint8_t* h = FNode.FProcPointer;
        // Computed in 64 bits, so an announced length of 0xFFFFFFFF plus 8 does not wrap.
        const uint64_t total = 8ull + Be32(h + 4);
        // Bytes that are no header, and a foreign-version message too large to skip, both stop the
        // stream. A supported message that is too long is left to the caller as TooLong.
        if (!HeaderPattern(h) ||
            (!SupportedHeader(h) &&
             total > static_cast<uint64_t>(FNode.FDataBufferSize) + TDoip_TP::kMaxDiscardBytes)) {
          return TStatus::InvalidHeader;
        }
        if (!SupportedHeader(h)) {
          vLog(vLang.GetLang("DoIP message with an unsupported protocol version discarded") +
                   ": " + Hex(h[0], 2) + " " + Hex(h[1], 2),
               LVL_WARNING);
          // Drop consumes the whole foreign message, reading any part not yet received. A Timeout
          // or Closed status passes straight through.
          if (const TStatus r = Drop(total, ADeadline); r != TStatus::Message) return r;
          continue;
        }
        // Decided from the header alone, before the body arrives, because a message longer than
        // the buffer can never be complete in it.
        if (total > static_cast<uint64_t>(FNode.FDataBufferSize)) return TStatus::TooLong;
        // FPayload points into the node's array. It stays valid until the next Read, whose Compact
        // moves the bytes.
        if (static_cast<uint64_t>(FNode.FUnProcDataSize) >= total) {
          FType = Be16(h + 2);
          FPayload = h + 8;
          FPayloadLength = static_cast<uint32_t>(total - 8);
          return TStatus::Message;
        }
      }
      // The header or the body is incomplete: poll once more, then judge again.
      if (const TStatus r = Read(ADeadline); r != TStatus::Message) return r;
    }
  }

  // Waits until at least ACount bytes are unconsumed (ACount fits the buffer).
  TStatus Fill(int32_t ACount, uint64_t ADeadline) {
    // Any status other than Message from Read ends the wait and is returned as it is.
    while (FNode.FUnProcDataSize < ACount) {
      if (const TStatus r = Read(ADeadline); r != TStatus::Message) return r;
    }
    return TStatus::Message;
  }

  // Consumes the current message.
  void Consume() { FNode.UpdateProcedDataSize(static_cast<int32_t>(FPayloadLength + 8)); }

  // Consumes ACount bytes, reading those not yet received.
  TStatus Drop(uint64_t ACount, uint64_t ADeadline) {
    // Consumes what is buffered, up to ACount, then reads the rest. Example: ACount 5000 with 1000
    // bytes buffered consumes 1000 and polls; the next Read's Compact frees the space, so a
    // message larger than the buffer can still be passed over.
    for (;;) {
      // The minimum fits int32 because FUnProcDataSize does.
      const int32_t n =
          static_cast<int32_t>(std::min<uint64_t>(ACount, static_cast<uint64_t>(FNode.FUnProcDataSize)));
      FNode.UpdateProcedDataSize(n);
      ACount -= static_cast<uint64_t>(n);
      if (ACount == 0) return TStatus::Message;
      if (const TStatus r = Read(ADeadline); r != TStatus::Message) return r;
    }
  }

  uint16_t FType = 0;
  const uint8_t* FPayload = nullptr;
  uint32_t FPayloadLength = 0;

 private:
  // One poll of the IP client into the free end of the buffer.
  TStatus Read(uint64_t ADeadline) {
    for (;;) {
      const uint64_t now = GetTickCountMs();
      // The deadline is checked before every poll, so a stream of data alone cannot extend the
      // wait.
      if (now >= ADeadline) return TStatus::Timeout;
      // Moves unconsumed bytes to the front so the free end is as large as possible for this poll.
      FNode.Compact();
      int32_t received = FNode.FRestBufferSize;
      // A full buffer with nothing consumed cannot take more bytes, so it is reported as TooLong.
      if (received <= 0) return TStatus::TooLong;
      // The wait is capped at kPollWaitMs, so the connection state is checked between polls.
      const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(ADeadline - now, TDoip_TP::kPollWaitMs));
      // received goes in as the free space at the read pointer and is taken as the count of bytes
      // read when the call succeeds.
      if (FClient.CheckTCPClientRecvResponse(wait, FNode.FReadPointer, received)) {
        FNode.UpdateReadDataSize(received);
        return TStatus::Message;
      }
      // No data and no connection gives Closed. Otherwise the loop polls again until the deadline.
      if (!FClient.IsTCPConnected()) return TStatus::Closed;
    }
  }

  TMPDynIPIO& FClient;
  TRevDataNode& FNode;
};

// AReason is the IP client's last error, added in parentheses only when it is non-empty.
void LogConnectionClosed(const std::string& AReason) {
  vLog(vLang.GetLang("DoIP connection closed by the entity") +
           (AReason.empty() ? std::string() : " (" + AReason + ")"),
       LVL_ERROR);
}

// Logs the code in hex together with its text from GetGenericNackString.
void LogGenericNack(uint8_t ACode) {
  vLog(vLang.GetLang("DoIP generic header negative acknowledgement") + " " + Hex(ACode, 2) + ": " +
           GetGenericNackString(ACode),
       LVL_ERROR);
}

void LogIgnored(const std::string& AWhat) {
  vLog(vLang.GetLang("DoIP message ignored") + ": " + AWhat, LVL_WARNING);
}

// The result (and log line) of a stream that ended without a message.
ISO_TP_RESAULT StreamFailure(TDoipStream::TStatus AStatus, const TMPDynIPIO& AClient) {
  // Only Closed is reported as a closed connection. Every other status, including a TooLong passed
  // on from Fill, is reported as no response.
  if (AStatus == TDoipStream::TStatus::Closed) {
    LogConnectionClosed(AClient.LastError());
    return tp_doip_connection_closed;
  }
  LogReceiveTimeout();
  return doip_uds_no_response;
}

// The 8 header bytes as spaced hex pairs, e.g. "02 FD 80 01 00 00 00 05". The 4-byte buffer holds
// " XX" and its terminator.
std::string HeaderBytes(const uint8_t* AHeader) {
  std::string text;
  char buf[4];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", AHeader[i]);
    text += buf;
  }
  return text;
}

// Logs why the stream cannot be followed; the caller closes the connection.
ISO_TP_RESAULT InvalidHeader(const uint8_t* AHeader) {
  // Next returns InvalidHeader only when 8 bytes are buffered, so reading a whole header here
  // stays inside the data.
  vLog(vLang.GetLang("invalid DoIP header") + ": " + HeaderBytes(AHeader), LVL_ERROR);
  return tp_doip_invalid_header;
}

// Logs the announced payload length, the payload type and the buffer size.
ISO_TP_RESAULT AnnouncedTooLong(const uint8_t* AHeader, int32_t ABufferSize) {
  vLog(vLang.GetLang("response too long: header announces") + " " +
           std::to_string(Be32(AHeader + 4)) + " " + vLang.GetLang("bytes") + " (" +
           vLang.GetLang("payload type") + " " + Hex(Be16(AHeader + 2), 4) + ", " +
           vLang.GetLang("receive buffer") + " " + std::to_string(ABufferSize) + ")",
       LVL_ERROR);
  return tp_doip_response_too_long;
}

// A message that announces more than the receive buffer plus the discard bound.
bool BeyondDiscard(const uint8_t* AHeader, int32_t ABufferSize) {
  // The same bound Next uses for foreign versions. Callers close the connection for such a message
  // instead of dropping it.
  return 8ull + Be32(AHeader + 4) > static_cast<uint64_t>(ABufferSize) + TDoip_TP::kMaxDiscardBytes;
}

// tp_ok once ACount bytes are consumed, else the code StreamFailure gives for the status.
ISO_TP_RESAULT DropOrFail(TDoipStream& AStream, uint64_t ACount, uint64_t ADeadline,
                          const TMPDynIPIO& AClient) {
  const TDoipStream::TStatus r = AStream.Drop(ACount, ADeadline);
  return r == TDoipStream::TStatus::Message ? tp_ok : StreamFailure(r, AClient);
}

ISO_TP_RESAULT FillOrFail(TDoipStream& AStream, int32_t ACount, uint64_t ADeadline,
                          const TMPDynIPIO& AClient) {
  const TDoipStream::TStatus r = AStream.Fill(ACount, ADeadline);
  return r == TDoipStream::TStatus::Message ? tp_ok : StreamFailure(r, AClient);
}

}  // namespace

// ---------------------------------------------------------------------------
// TRevDataNode

void TRevDataNode::initData(int32_t ASize) {
  // Layout kept by the methods below: [FDataPointer, FProcPointer) is consumed, [FProcPointer,
  // FReadPointer) is unconsumed, and FRestBufferSize bytes are free; the three sizes add up to
  // FDataBufferSize. A negative size gives an empty buffer, for which every Read reports TooLong.
  const int32_t size = std::max(ASize, 0);
  FStorage.assign(static_cast<size_t>(size), 0);
  FDataPointer = FStorage.data();
  FDataBufferSize = size;
  FReadPointer = FDataPointer;
  FProcPointer = FDataPointer;
  FRestBufferSize = size;
  FUnProcDataSize = 0;
  FProcedDataSize = 0;
}

// Called after AN bytes were written at FReadPointer. The free size is recomputed from the layout
// rule.
void TRevDataNode::UpdateReadDataSize(int32_t AN) {
  FUnProcDataSize += AN;
  FRestBufferSize = FDataBufferSize - FUnProcDataSize - FProcedDataSize;
  FReadPointer += AN;
}

// Moves AN bytes from unconsumed to consumed. The free size does not change, because consumed
// space is reclaimed only by Compact.
void TRevDataNode::UpdateProcedDataSize(int32_t AN) {
  FUnProcDataSize -= AN;
  FProcedDataSize += AN;
  FProcPointer += AN;
}

void TRevDataNode::Compact() {
  if (FProcedDataSize == 0 || FDataPointer == nullptr) return;
  // memmove because source and target may overlap. Example: buffer 100, 30 consumed, 20
  // unconsumed: bytes 30..49 move to 0..19, the read pointer lands at 20 and 80 bytes are free.
  std::memmove(FDataPointer, FProcPointer, static_cast<size_t>(FUnProcDataSize));
  FProcPointer = FDataPointer;
  FReadPointer = FDataPointer + FUnProcDataSize;
  FProcedDataSize = 0;
  FRestBufferSize = FDataBufferSize - FUnProcDataSize;
}

void TRevDataNode::FreeData() {
  // Swapping with an empty vector gives up the storage, where clear would keep its capacity.
  std::vector<uint8_t>().swap(FStorage);
  FDataPointer = FReadPointer = FProcPointer = nullptr;
  FDataBufferSize = FRestBufferSize = FUnProcDataSize = FProcedDataSize = 0;
}

// ---------------------------------------------------------------------------
// TDoip_TP

TDoip_TP::TDoip_TP(int32_t AIndex)
    : FIndex(AIndex), FIPClient([] {
        // Without a host FIPClient stays null, and every method that checks it returns
        // tp_invalid_handle.
        THostServices* host = LomHost();
        if (host == nullptr) return std::unique_ptr<TMPDynIPIO>();
        // Reception is done by polling: the data handlers do nothing.
        return host->CreateDynIPIO(kIPClientPort1, kIPClientPort2, TMPDynIPIODataHandler(),
                                   TMPDynIPIODataHandler());
      }()) {}

TDoip_TP::~TDoip_TP() {
  // The connection of a client that exists is closed when the instance goes away.
  if (FIPClient) FIPClient->DisconnectTCPServer();
}

TDoip_TP::TSettings TDoip_TP::Settings() const {
  // Returns a copy taken under the lock, so an exchange keeps one consistent set of values while
  // setters run on other threads.
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FSettings;
}

bool TDoip_TP::Connected() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FConnected;
}

std::string TDoip_TP::LastIPError() const {
  // Empty text when the instance has no IP client.
  return FIPClient ? FIPClient->LastError() : "";
}

// Only stored; the address and port are used by the next ConnectDUT.
ISO_TP_RESAULT TDoip_TP::SetDUTPara(const std::string& AIP, uint16_t APort) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FDUTIP = AIP;
  FSettings.FDUTPort = APort;
  return tp_ok;
}

// Applied to the client at once and stored only on success, because ConnectDUT applies the stored
// bind again.
ISO_TP_RESAULT TDoip_TP::SetTCPClientBindPara(const std::string& AIP, uint16_t APort) {
  if (!FIPClient) return tp_invalid_handle;
  if (!FIPClient->SetTCPClientBind(AIP, APort)) {
    vLog(FIPClient->LastError(), LVL_ERROR);
    return tp_doip_connect_failed;
  }
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FBoundIP = AIP;
  FSettings.FBoundPort = APort;
  return tp_ok;
}

// Unlike the TCP bind, this one is not stored in the settings.
ISO_TP_RESAULT TDoip_TP::SetUDPClientBindPara(const std::string& AIP, uint16_t APort) {
  if (!FIPClient) return tp_invalid_handle;
  if (!FIPClient->SetUDPClientBind(AIP, APort)) {
    vLog(FIPClient->LastError(), LVL_ERROR);
    return tp_doip_connect_failed;
  }
  return tp_ok;
}

ISO_TP_RESAULT TDoip_TP::SetIDPara(uint16_t ATesterAddress, uint16_t ADUTAddress,
                                   uint16_t AFunctionalTesterAddress) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FTesterAddress = ATesterAddress;
  FSettings.FDUTAddress = ADUTAddress;
  FSettings.FFunctionalTesterAddress = AFunctionalTesterAddress;
  return tp_ok;
}

void TDoip_TP::SetFunctionalTargetAddress(uint16_t AAddress) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FFunctionalTargetAddress = AAddress;
}

void TDoip_TP::SetMaxResponsePending(int32_t ACount) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  // Negative counts are stored as 0.
  FSettings.FMaxResponsePending = std::max(ACount, 0);
}

void TDoip_TP::SetResponsePendingTimeout(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FResponsePendingTimeout = AMs;
}

// A negative value is used as 0 when an exchange computes its deadline.
void TDoip_TP::SetP2Timeout(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FP2Timeout = AMs;
}

void TDoip_TP::SetP2Extended(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FP2Extended = AMs;
}

void TDoip_TP::SetS3ServerTime(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FS3ServerTime = AMs;
}

void TDoip_TP::SetS3ClientTime(int32_t AMs) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSettings.FS3ClientTime = AMs;
}

ISO_TP_RESAULT TDoip_TP::ConnectDUT() {
  if (!FIPClient) return tp_invalid_handle;
  const TSettings s = Settings();
  bool ok = false;
  try {
    // The connection is attempted only when the bind succeeds. Exceptions from the client are
    // turned into a failed connect.
    ok = FIPClient->SetTCPClientBind(s.FBoundIP, s.FBoundPort) &&
         FIPClient->ConnectTCPServer(s.FDUTIP, s.FDUTPort, kConnectTimeoutMs);
    if (!ok) vLog(FIPClient->LastError(), LVL_ERROR);
  } catch (const std::exception& e) {
    vLog(e.what(), LVL_ERROR);
    ok = false;
  } catch (...) {
    ok = false;
  }
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    // FConnected takes the outcome whether it succeeded or failed.
    FConnected = ok;
  }
  return ok ? tp_ok : tp_doip_connect_failed;
}

ISO_TP_RESAULT TDoip_TP::DisConnectDUT() {
  if (!FIPClient) return tp_invalid_handle;
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    // Cleared before the attempt, so Connected() is false even when the disconnect fails.
    FConnected = false;
  }
  try {
    return FIPClient->DisconnectTCPServer() ? tp_ok : tp_doip_connect_failed;
  } catch (const std::exception& e) {
    vLog(e.what(), LVL_ERROR);
  } catch (...) {
  }
  return tp_doip_connect_failed;
}

void TDoip_TP::Notify(const N_USData_TranslateCompleted_Recall_Obj& ARecall, uint16_t ASource,
                      uint16_t ATarget, const uint8_t* AData, uint32_t ALength,
                      ISO_TP_RESAULT AResult) const {
  // An empty recall object means no callback. The timestamp passed is the millisecond tick times
  // 1000.
  if (!ARecall) return;
  ARecall.Code(ARecall.Data, FIndex, FChannel, kBusKindDoIP, ASource, ATarget,
               GetTickCountMs() * 1000, AData, ALength, AResult);
}

ISO_TP_RESAULT TDoip_TP::TranceiveSyncWithRecall(int32_t AFunctional, const uint8_t* ARequest,
                                                 int32_t ARequestSize, uint8_t* AResponse,
                                                 int32_t& AResponseSize,
                                                 N_USData_TranslateCompleted_Recall_Obj ATxRecall,
                                                 N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  // The in-value is the buffer capacity. Zeroing it first makes every early return report no
  // response bytes.
  const int32_t capacity = AResponseSize;
  AResponseSize = 0;
  if (!FIPClient) return tp_invalid_handle;
  if (capacity > 0 && AResponse == nullptr) return tp_nil_data;
  // The encoded message (request + 12 bytes) must fit the IP client's signed size.
  if (ARequestSize < 0 || ARequestSize > INT32_MAX - 12) return tp_length_out_of_range;
  if (ARequestSize > 0 && ARequest == nullptr) return tp_nil_data;

  const TSettings s = Settings();
  // Functional requests go either from the functional tester address to the entity,
  // or (when a functional target address is set) from the tester's own address to it.
  const bool functional = AFunctional > 0;
  // Example: a functional request with target 0xE400 set goes from the tester address to 0xE400.
  // Without a functional target it goes from the functional tester address to the DUT address.
  const bool functionalTarget = functional && s.FFunctionalTargetAddress != 0;
  const uint16_t source = static_cast<uint16_t>(
      functional && !functionalTarget ? s.FFunctionalTesterAddress : s.FTesterAddress);
  const uint16_t target = functionalTarget ? s.FFunctionalTargetAddress : s.FDUTAddress;
  TDOIPPDU pdu;
  // The checks above rule out the negative size and the null data pointer for which this call
  // builds nothing.
  pdu.CreateDiagnosticObj(DOIP_DIAGNOSTIC_MESSAGE, source, target, ARequest, ARequestSize);
  if (!FIPClient->SendBufferTCP(pdu.FUDSDatas.data(), static_cast<int32_t>(pdu.PDUDataLength()))) {
    LogTransmitFailed();
    return doip_uds_tx_failed;
  }
  // The transmit callback receives the UDS request bytes, without the DoIP header and addresses.
  Notify(ATxRecall, source, target, ARequest, static_cast<uint32_t>(ARequestSize),
         tp_doip_diag_message);

  uint64_t deadline = GetTickCountMs() + static_cast<uint64_t>(std::max(s.FP2Timeout, 0));
  TRevDataNode node;
  // Clamping keeps capacity plus kReceiveReserve inside int32. A negative capacity is taken as 0.
  node.initData(std::clamp(capacity, 0, INT32_MAX - kReceiveReserve) + kReceiveReserve);
  TDoipStream stream(*FIPClient, node);
  // Answers go to the request's source; one to the tester's physical address is
  // taken as well (an entity may answer a functional request there).
  const auto ForTester = [&](uint16_t ATarget) {
    return ATarget == source || ATarget == s.FTesterAddress;
  };
  // The service byte of the request, or 0 for an empty request; ClassifyUdsAnswer needs it.
  const uint8_t sid = ARequestSize > 0 ? ARequest[0] : 0;
  TResponsePendingTracker pending({s.FMaxResponsePending, s.FResponsePendingTimeout},
                                  GetTickCountMs());
  // Diagnostic answers are accepted only after the acknowledgement, and only one acknowledgement
  // is taken.
  bool ackSeen = false;
  for (;;) {
    const TDoipStream::TStatus status = stream.Next(deadline);
    if (status == TDoipStream::TStatus::Timeout) {
      // On a timeout the tracker may turn the expiry into a pending-limit or pending-timeout code.
      // Only a non-zero code ends the exchange with it; otherwise the result is no response.
      if (const uint8_t code = pending.OnExpired(deadline); code != 0) {
        pending.Log(code);
        return code;
      }
    }
    if (status == TDoipStream::TStatus::Timeout || status == TDoipStream::TStatus::Closed) {
      return StreamFailure(status, *FIPClient);
    }
    if (status == TDoipStream::TStatus::InvalidHeader) {
      // The stream cannot be resynchronised past these bytes, so the connection is closed.
      const ISO_TP_RESAULT r = InvalidHeader(node.FProcPointer);
      CloseUnfollowable();
      return r;
    }
    if (status == TDoipStream::TStatus::TooLong) {
      // Only the 8 header bytes are known to be buffered here.
      const uint8_t* h = node.FProcPointer;
      const uint64_t total = 8ull + Be32(h + 4);
      if (BeyondDiscard(h, node.FDataBufferSize)) {
        const ISO_TP_RESAULT r = AnnouncedTooLong(h, node.FDataBufferSize);
        CloseUnfollowable();
        return r;
      }
      // Not a diagnostic message, no acknowledgement yet, or fewer than 13 bytes (header,
      // addresses and one UDS byte): the whole message is dropped.
      if (Be16(h + 2) != DOIP_DIAGNOSTIC_MESSAGE || !ackSeen || total < 13) {
        LogIgnored("payload type " + Hex(Be16(h + 2), 4) + " of " + std::to_string(total) +
                   " bytes, longer than the receive buffer");
        if (ISO_TP_RESAULT r = DropOrFail(stream, total, deadline, *FIPClient); r != tp_ok) return r;
        continue;
      }
      // A response longer than the caller's buffer: its first bytes are kept, the rest
      // of the message is read and dropped so the stream stays in step.
      const int32_t kept = TDiagnosticResponse::kUDSDataOffset + capacity;
      if (ISO_TP_RESAULT r = FillOrFail(stream, kept, deadline, *FIPClient); r != tp_ok) return r;
      // Fill guarantees the addresses are buffered before they are read.
      const uint16_t sa = Be16(node.FProcPointer + 8);
      const uint16_t ta = Be16(node.FProcPointer + 10);
      if (sa != s.FDUTAddress || !ForTester(ta)) {
        LogIgnored("diagnostic message from " + Hex(sa, 4) + " to " + Hex(ta, 4));
        if (ISO_TP_RESAULT r = DropOrFail(stream, total, deadline, *FIPClient); r != tp_ok) return r;
        continue;
      }
      std::memcpy(AResponse, node.FProcPointer + TDiagnosticResponse::kUDSDataOffset,
                  static_cast<size_t>(capacity));
      // Nothing was consumed yet, so the whole message, kept bytes included, is dropped. Example:
      // total 5000 with capacity 100 keeps 100 UDS bytes and then drops all 5000.
      if (ISO_TP_RESAULT r = DropOrFail(stream, total, deadline, *FIPClient); r != tp_ok) return r;
      AResponseSize = capacity;
      vLog(vLang.GetLang("Diagnostic response longer than the response buffer") + ": " +
               std::to_string(total - 12) + " > " + std::to_string(capacity),
           LVL_ERROR);
      Notify(ARxRecall, sa, ta, AResponse, static_cast<uint32_t>(capacity),
             tp_doip_response_too_long);
      return tp_doip_response_too_long;
    }

    // Both point into the receive buffer and stay valid only until the next Next.
    const uint8_t* p = stream.FPayload;
    const uint32_t len = stream.FPayloadLength;
    switch (stream.FType) {
      case DOIP_GENERIC_NACK: {
        // A generic negative acknowledgement without payload is logged with code 0xFF.
        const uint8_t code = len >= 1 ? p[0] : 0xFF;
        LogGenericNack(code);
        stream.Consume();
        return tp_doip_generic_nack;
      }
      case DOIP_ALIVE_CHECK_REQUEST:
        // Answered while the wait continues with the same deadline.
        stream.Consume();
        if (!AnswerAliveCheck(s.FTesterAddress)) return doip_uds_tx_failed;
        continue;
      case DOIP_DIAGNOSTIC_MESSAGE_POSITIVE_ACK:
      case DOIP_DIAGNOSTIC_MESSAGE_NEGATIVE_ACK: {
        const bool positive = stream.FType == DOIP_DIAGNOSTIC_MESSAGE_POSITIVE_ACK;
        // The acknowledgement comes from the addressed target back to this request's source.
        if (ackSeen || len < 5 || Be16(p) != target || !ForTester(Be16(p + 2))) {
          LogIgnored(std::string(positive ? "acknowledgement" : "negative acknowledgement") +
                     (len >= 4 ? " from " + Hex(Be16(p), 4) + " to " + Hex(Be16(p + 2), 4) : ""));
          stream.Consume();
          continue;
        }
        // The code and addresses are taken before Consume.
        const uint8_t code = p[4];
        const uint16_t sa = Be16(p);
        const uint16_t ta = Be16(p + 2);
        stream.Consume();
        ackSeen = true;
        Notify(ARxRecall, sa, ta, &code, 1, positive ? tp_doip_ack : tp_doip_nack);
        if (!positive) return tp_doip_nack_result;
        // With no response buffer the positive acknowledgement ends the exchange.
        if (capacity <= 0) return tp_ok;
        continue;
      }
      case DOIP_DIAGNOSTIC_MESSAGE:
        break;
      default:
        LogIgnored("payload type " + Hex(stream.FType, 4));
        stream.Consume();
        continue;
    }

    // A diagnostic message: this request's answer only from the ECU to this tester,
    // after the acknowledgement, with at least one UDS byte.
    const uint16_t sa = len >= 4 ? Be16(p) : 0;
    const uint16_t ta = len >= 4 ? Be16(p + 2) : 0;
    if (len < 5 || !ackSeen || sa != s.FDUTAddress || !ForTester(ta)) {
      LogIgnored(len < 5 ? std::string("diagnostic message without UDS data")
                         : "diagnostic message from " + Hex(sa, 4) + " to " + Hex(ta, 4) +
                               (ackSeen ? "" : " before the acknowledgement"));
      stream.Consume();
      continue;
    }
    const uint8_t* uds = p + 4;
    const uint32_t udsLength = len - 4;
    // A message that fit the receive buffer but not the caller's buffer: the first capacity bytes
    // are kept and the message is consumed.
    if (udsLength > static_cast<uint32_t>(capacity)) {
      // Longer than the caller's buffer but inside the receive reserve.
      std::memcpy(AResponse, uds, static_cast<size_t>(capacity));
      stream.Consume();
      AResponseSize = capacity;
      vLog(vLang.GetLang("Diagnostic response longer than the response buffer") + ": " +
               std::to_string(udsLength) + " > " + std::to_string(capacity),
           LVL_ERROR);
      Notify(ARxRecall, sa, ta, AResponse, static_cast<uint32_t>(capacity),
             tp_doip_response_too_long);
      return tp_doip_response_too_long;
    }
    std::memcpy(AResponse, uds, udsLength);
    stream.Consume();
    // The receive callback sees every accepted answer before it is classified, pending and foreign
    // ones included.
    Notify(ARxRecall, sa, ta, AResponse, udsLength, tp_doip_diag_message);

    const TUdsAnswerKind kind = ClassifyUdsAnswer(sid, AResponse, udsLength);
    if (kind == TUdsAnswerKind::Foreign) {
      // Not this request's: it neither ends nor extends the wait.
      LogIgnored("negative response to another service " + Hex(AResponse[1], 2));
      continue;
    }
    if (kind == TUdsAnswerKind::Pending) {
      // Response pending: the final answer replaces it, within P2 extended and the
      // response-pending policy, so a stuck ECU cannot hold the request.
      const uint64_t now = GetTickCountMs();
      // The tracker counts pending answers and their total time against the configured limits.
      if (const uint8_t code = pending.OnPending(now); code != 0) {
        pending.Log(code);
        return code;
      }
      SleepMs(10);
      // The next deadline comes from the tracker and P2 extended, replacing the P2 deadline.
      deadline = pending.NextDeadline(now, s.FP2Extended);
      continue;
    }
    // A final answer, positive or negative, for this request's service.
    AResponseSize = static_cast<int32_t>(udsLength);
    return tp_ok;
  }
}

void TDoip_TP::CloseUnfollowable() {
  vLog(vLang.GetLang("DoIP connection closed: the entity's byte stream cannot be followed"),
       LVL_ERROR);
  // Clears FConnected and closes the TCP connection.
  DisConnectDUT();
}

bool TDoip_TP::AnswerAliveCheck(uint16_t ATesterAddress) {
  // Alive check response: the tester's logical address.
  const uint8_t m[10] = {DOIP_PROTOCOL_VERSION,
                         static_cast<uint8_t>(~DOIP_PROTOCOL_VERSION),
                         0x00,
                         0x08,
                         0,
                         0,
                         0,
                         2,
                         static_cast<uint8_t>(ATesterAddress >> 8),
                         static_cast<uint8_t>(ATesterAddress)};
  if (!FIPClient->SendBufferTCP(m, sizeof(m))) {
    LogTransmitFailed();
    return false;
  }
  vLog(vLang.GetLang("DoIP alive check answered") + " (" + Hex(ATesterAddress, 4) + ")", LVL_INFO);
  return true;
}

ISO_TP_RESAULT TDoip_TP::ActiveSyncWithRecall(int32_t AFunctional, uint8_t AActivationType,
                                              const uint8_t* AOEMData, int32_t AOEMSize,
                                              uint8_t* AResponse, int32_t& AResponseSize,
                                              N_USData_TranslateCompleted_Recall_Obj ATxRecall,
                                              N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  const int32_t capacity = AResponseSize;
  AResponseSize = 0;
  if (!FIPClient) return tp_invalid_handle;
  // Unlike the diagnostic exchange, a response buffer with room is required here.
  if (AResponse == nullptr) return tp_nil_data;
  if (capacity <= 0) return tp_length_out_of_range;

  const TSettings s = Settings();
  const uint16_t source =
      static_cast<uint16_t>(AFunctional > 0 ? s.FFunctionalTesterAddress : s.FTesterAddress);
  TDOIPPDU pdu;
  // The OEM field is sent only when AOEMSize is 4.
  pdu.CreateActiveObject(DOIP_ROUTING_ACTIVATION_REQUEST, source, AActivationType, AOEMData,
                         AOEMSize);
  // The transmit callback gets the bytes after the header and source (offset 10): activation type,
  // four reserved bytes and the optional OEM field, so 5 or 9 bytes.
  const int32_t length = static_cast<int32_t>(pdu.PDUDataLength());
  if (!FIPClient->SendBufferTCP(pdu.FUDSDatas.data(), length)) {
    LogTransmitFailed();
    return doip_uds_tx_failed;
  }
  // The request has no target field; the entity it goes to is reported instead.
  Notify(ATxRecall, source, s.FDUTAddress, pdu.FUDSDatas.data() + 10,
         static_cast<uint32_t>(length - 10), tp_doip_ra_request);

  // Messages are taken one by one from the stream: the response may come split over
  // several reads, or together with other messages.
  const uint64_t deadline = GetTickCountMs() + static_cast<uint64_t>(std::max(s.FP2Timeout, 0));
  TRevDataNode node;
  // The receive buffer holds at least 64 bytes plus the reserve, whatever the capacity.
  node.initData(std::max(capacity, 64) + kReceiveReserve);
  TDoipStream stream(*FIPClient, node);
  for (;;) {
    const TDoipStream::TStatus status = stream.Next(deadline);
    if (status == TDoipStream::TStatus::Timeout || status == TDoipStream::TStatus::Closed) {
      return StreamFailure(status, *FIPClient);
    }
    if (status == TDoipStream::TStatus::InvalidHeader) {
      const ISO_TP_RESAULT r = InvalidHeader(node.FProcPointer);
      CloseUnfollowable();
      return r;
    }
    // Any message too long for the buffer is dropped here; unless it exceeds the discard bound,
    // the connection stays open.
    if (status == TDoipStream::TStatus::TooLong) {
      if (BeyondDiscard(node.FProcPointer, node.FDataBufferSize)) {
        const ISO_TP_RESAULT r = AnnouncedTooLong(node.FProcPointer, node.FDataBufferSize);
        CloseUnfollowable();
        return r;
      }
      const uint64_t total = 8ull + Be32(node.FProcPointer + 4);
      LogIgnored("payload type " + Hex(Be16(node.FProcPointer + 2), 4) + " of " +
                 std::to_string(total) + " bytes");
      if (ISO_TP_RESAULT r = DropOrFail(stream, total, deadline, *FIPClient); r != tp_ok) return r;
      continue;
    }
    const uint8_t* p = stream.FPayload;
    const uint32_t len = stream.FPayloadLength;
    if (stream.FType == DOIP_GENERIC_NACK) {
      LogGenericNack(len >= 1 ? p[0] : 0xFF);
      stream.Consume();
      return tp_doip_generic_nack;
    }
    if (stream.FType == DOIP_ALIVE_CHECK_REQUEST) {
      stream.Consume();
      if (!AnswerAliveCheck(s.FTesterAddress)) return doip_uds_tx_failed;
      continue;
    }
    // A response needs addresses, code and reserved bytes (9), and its first address must be this
    // request's source. Everything else is ignored.
    if (stream.FType != DOIP_ROUTING_ACTIVATION_RESPONSE || len < 9 || Be16(p) != source) {
      LogIgnored("payload type " + Hex(stream.FType, 4) + " while waiting for routing activation");
      stream.Consume();
      continue;
    }
    // The payload from its response-code byte on; reported with its two address
    // fields in message order (tester, entity).
    const uint16_t entity = Be16(p + 2);
    // Copies from the response code on, cut to capacity. Example: a 13-byte payload with OEM and
    // capacity 64 gives 9 bytes.
    const uint32_t size = std::min<uint32_t>(len - 4, static_cast<uint32_t>(capacity));
    std::memcpy(AResponse, p + 4, size);
    stream.Consume();
    AResponseSize = static_cast<int32_t>(size);
    // Reported with the tester address as source and the entity's address as target, in message
    // order.
    Notify(ARxRecall, source, entity, AResponse, size, tp_doip_ra_response);
    return tp_ok;
  }
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// Instances are freed outside the registry lock (disconnecting may take a moment); an
// exchange still running on another thread holds its own reference.
using TEthTpRegistry = TSlotTable<TETH_TP_Module, DOIP_TP_MAX_INSTANCES>;

// A function-local static, constructed once on first use, thread-safe under C++11.
TEthTpRegistry& Registry() {
  static TEthTpRegistry registry;
  return registry;
}

}  // namespace

void lomtp_eth_registry_ensure() {
  // Creates the registry ahead of the first handle call.
  Registry();
}

namespace {
// Looks the instance up (150 / 156 on failure) and runs AFn on it; the shared
// reference keeps it alive even if the handle is deleted meanwhile.
template <typename F>
ISO_TP_RESAULT WithInstance(int32_t AHandle, F AFn) {
  // The shared pointer keeps the instance alive for the call even if its handle is deleted
  // meanwhile.
  std::shared_ptr<TDoip_TP> obj;
  if (ISO_TP_RESAULT r = getEthTpModuleObj(AHandle, obj); r != tp_ok) return r;
  return AFn(*obj);
}
}  // namespace

namespace {
// A setting stored on the instance of a handle: the look-up code, else 0.
template <typename F>
ISO_TP_RESAULT Store(int32_t AHandle, F AFn) {
  // Only the look-up can fail; the setter's own outcome is not returned.
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    AFn(obj);
    return tp_ok;
  });
}
}  // namespace

ISO_TP_RESAULT getEthTpModuleObj(int32_t AHandle, std::shared_ptr<TDoip_TP>& AObj) {
  AObj.reset();
  // tp_invalid_handle when Visit finds no slot for the handle, tp_no_instance when the slot holds
  // no instance.
  if (!Registry().Visit(AHandle, [&](TETH_TP_Module& m) { AObj = m.FModuleObj; })) {
    return tp_invalid_handle;
  }
  return AObj ? tp_ok : tp_no_instance;
}

extern "C" {

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_create(int32_t* AHandle) {
  if (AHandle == nullptr) return tp_nil_data;
  // tp_no_free_slot is the result when every slot is taken. The handle is the slot index, which
  // the instance also keeps for its callbacks.
  return Registry().Create(tp_no_free_slot, [&](TETH_TP_Module& m) {
    m.FModuleObj = std::make_shared<TDoip_TP>(m.FIndex);
    *AHandle = m.FIndex;
    return tp_ok;
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_delete(int32_t AHandle) {
  // Only unknown handles fail.
  return Registry().Release(AHandle) ? tp_ok : tp_invalid_handle;
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_delete_all() {
  Registry().ReleaseAll();
  return tp_ok;
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_dut_para(int32_t AHandle, const char* AIP,
                                                  uint16_t APort) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    // The handle is looked up first, so an unknown handle is reported before a null address.
    if (AIP == nullptr) return tp_nil_data;
    return obj.SetDUTPara(AIP, APort);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_id_para(int32_t AHandle, uint16_t ATesterAddress,
                                                 uint16_t ADUTAddress,
                                                 uint16_t AFunctionalTesterAddress) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    return obj.SetIDPara(ATesterAddress, ADUTAddress, AFunctionalTesterAddress);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_tcp_client_bind_Para(int32_t AHandle, const char* AIP,
                                                              uint16_t APort) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    if (AIP == nullptr) return tp_nil_data;
    return obj.SetTCPClientBindPara(AIP, APort);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_udp_client_bind_Para(int32_t AHandle, const char* AIP,
                                                              uint16_t APort) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    if (AIP == nullptr) return tp_nil_data;
    return obj.SetUDPClientBindPara(AIP, APort);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_connect(int32_t AHandle) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    const ISO_TP_RESAULT r = obj.ConnectDUT();
    // A failed connect is followed by a disconnect, leaving the client closed.
    if (r != tp_ok) obj.DisConnectDUT();
    return r;
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_disconnect(int32_t AHandle) {
  return WithInstance(AHandle,
                      [&](TDoip_TP& obj) -> ISO_TP_RESAULT { return obj.DisConnectDUT(); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_set_functional_target(int32_t AHandle, uint16_t AAddress) {
  return Store(AHandle, [&](TDoip_TP& obj) { obj.SetFunctionalTargetAddress(AAddress); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_max_pending(int32_t AHandle, int32_t ACount) {
  return Store(AHandle, [&](TDoip_TP& obj) { obj.SetMaxResponsePending(ACount); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_pending_timeout(int32_t AHandle, int32_t AMs) {
  return Store(AHandle, [&](TDoip_TP& obj) { obj.SetResponsePendingTimeout(AMs); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_p2timeout(int32_t AHandle, int32_t AMs) {
  return Store(AHandle, [&](TDoip_TP& obj) { obj.SetP2Timeout(AMs); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_p2extended(int32_t AHandle, int32_t AMs) {
  return Store(AHandle, [&](TDoip_TP& obj) { obj.SetP2Extended(AMs); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_s3servertime(int32_t AHandle, int32_t AMs) {
  return Store(AHandle, [&](TDoip_TP& obj) { obj.SetS3ServerTime(AMs); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tp_set_s3clienttime(int32_t AHandle, int32_t AMs) {
  return Store(AHandle, [&](TDoip_TP& obj) { obj.SetS3ClientTime(AMs); });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_tranceive_sync_with_recall(
    int32_t AHandle, int32_t AFunctional, const uint8_t* ARequest, int32_t ARequestSize,
    uint8_t* AResponse, int32_t* AResponseSize, N_USData_TranslateCompleted_Recall_Obj ATxRecall,
    N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    // The response size is an in/out value, so its pointer is required even without a response
    // buffer.
    if (AResponseSize == nullptr) return tp_nil_data;
    return obj.TranceiveSyncWithRecall(AFunctional, ARequest, ARequestSize, AResponse,
                                       *AResponseSize, ATxRecall, ARxRecall);
  });
}

ISO_TP_RESAULT LOM_STDCALL lomtp_eth_active_sync_with_recall(
    int32_t AHandle, int32_t AFunctional, uint8_t AActivationType, const uint8_t* AOEMData,
    int32_t AOEMSize, uint8_t* AResponse, int32_t* AResponseSize,
    N_USData_TranslateCompleted_Recall_Obj ATxRecall,
    N_USData_TranslateCompleted_Recall_Obj ARxRecall) {
  return WithInstance(AHandle, [&](TDoip_TP& obj) -> ISO_TP_RESAULT {
    // Checked before the exchange, which itself rejects a null or empty response buffer.
    if (AResponseSize == nullptr) return tp_nil_data;
    return obj.ActiveSyncWithRecall(AFunctional, AActivationType, AOEMData, AOEMSize, AResponse,
                                    *AResponseSize, ATxRecall, ARxRecall);
  });
}

}  // extern "C"
