/*
 * Implements the frame-level LIN diagnostic bus and its diagnostic slave. SegmentLinMessage turns
 * one message into single, first and consecutive frames. The bus Core keeps a slave list per
 * channel behind a per-channel mutex; SendMasterRequest and SendSlaveResponseHeader call every
 * attached slave under that lock, then pass a record to the monitors. Attachments share ownership
 * of the Core, so a slave can be detached even after the bus object is gone. LinDiagSlave
 * reassembles requests in OnMasterRequest, queues the handler's answers with a ready time in
 * Complete, and hands out their frames one per header in OnSlaveResponseHeader.
 */
#include "lomhost/services/VirtualLinBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

namespace lomhost {

namespace {

// Largest length the 12-bit length field of a first frame can carry: the low nibble of the PCI
// plus one byte.
constexpr size_t kMaxMessage = 4095;
constexpr uint8_t kFunctionalNad = 0x7E;
constexpr uint8_t kWildcardNad = 0x7F;

// Every frame starts as all padding, so bytes a message does not fill stay kLinPadding.
LinFrameData PaddedFrame(uint8_t ANad, uint8_t APci) {
  LinFrameData f;
  f.fill(kLinPadding);
  f[0] = ANad;
  f[1] = APci;
  return f;
}

}  // namespace

std::vector<LinFrameData> SegmentLinMessage(uint8_t ANad, const uint8_t* AData, size_t ALength) {
  std::vector<LinFrameData> frames;
  // Null data, an empty message or one over kMaxMessage gives no frames at all.
  if (AData == nullptr || ALength == 0 || ALength > kMaxMessage) return frames;
  // Up to 6 bytes fit one single frame, with the length in the PCI: 3 bytes give NAD 03 d0 d1 d2
  // FF FF FF.
  if (ALength <= 6) {
    LinFrameData f = PaddedFrame(ANad, static_cast<uint8_t>(ALength));
    std::copy(AData, AData + ALength, f.begin() + 2);
    frames.push_back(f);
    return frames;
  }
  // The first frame carries 5 bytes and each consecutive frame 6, so ALength 20 reserves 1 + (15 +
  // 5) / 6 = 4 frames, holding 5, 6, 6 and 3 bytes.
  frames.reserve(1 + (ALength - 5 + 6 - 1) / 6);
  // PCI high nibble 1 and low nibble the length bits 8..11; byte 2 holds the low 8 bits. ALength
  // 300 (0x12C) gives PCI 0x11 and byte 2 0x2C.
  LinFrameData first = PaddedFrame(ANad, static_cast<uint8_t>(0x10 | (ALength >> 8)));
  first[2] = static_cast<uint8_t>(ALength & 0xFF);
  std::copy(AData, AData + 5, first.begin() + 3);
  frames.push_back(first);
  // Sequence numbers start at 1 and wrap from 15 to 0, the order LinDiagSlave checks when it
  // reassembles.
  uint8_t sn = 1;
  for (size_t pos = 5; pos < ALength; pos += 6) {
    LinFrameData cf = PaddedFrame(ANad, static_cast<uint8_t>(0x20 | sn));
    // The last consecutive frame may be short; its remaining bytes keep the padding.
    const size_t n = std::min<size_t>(6, ALength - pos);
    std::copy(AData + pos, AData + pos + n, cf.begin() + 2);
    frames.push_back(cf);
    sn = static_cast<uint8_t>((sn + 1) & 0x0F);
  }
  return frames;
}

// ---------------------------------------------------------------------------
// Bus

struct VirtualLinBus::Core {
  // The id, not the slave pointer, identifies an attachment, so detaching removes only its own
  // entry even when the same slave is attached twice.
  struct Entry {
    uint64_t id = 0;
    std::shared_ptr<LinSlave> slave;
  };
  struct Channel {
    std::mutex mu;  // held while a frame passes; guards slaves
    std::vector<Entry> slaves;
  };

  // The channel count is fixed here; channels sit behind unique_ptr because a mutex cannot move,
  // and pointers returned by Find stay valid for the Core's lifetime.
  explicit Core(int ACount) {
    for (int i = 0; i < ACount; ++i) channels.push_back(std::make_unique<Channel>());
  }

  // Callers treat null as a channel that does not exist.
  Channel* Find(int AChannel) {
    if (AChannel < 0 || AChannel >= static_cast<int>(channels.size())) return nullptr;
    return channels[static_cast<size_t>(AChannel)].get();
  }

  uint64_t NowUs() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now() - start).count());
  }

  // Monitors run with monitorMu held, so once RemoveMonitor has taken that lock no call of the
  // removed monitor is still running.
  void Report(const LinFrameRecord& ARecord) {
    std::lock_guard<std::mutex> lock(monitorMu);
    for (const auto& [id, m] : monitors) m(ARecord);
  }

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Channel>> channels;
  // Atomic so that concurrent Attach calls on different channels get distinct ids without a shared
  // lock; ids start at 1.
  std::atomic<uint64_t> nextSlaveId{1};
  std::mutex monitorMu;
  std::map<int, Monitor> monitors;
  int nextMonitorId = 1;  // guarded by monitorMu
};

// Holds the bus core, so that dropping an attachment after the bus is gone is safe.
class VirtualLinBus::SlaveAttachment final : public VirtualLinBus::Attachment {
 public:
  SlaveAttachment(std::shared_ptr<Core> ACore, int AChannel, uint64_t AId)
      : core_(std::move(ACore)), channel_(AChannel), id_(AId) {}
  ~SlaveAttachment() override { Detach(); }

  // mu_ makes Detach run once even when the destructor and an explicit call race; a null core_
  // marks it done. Find cannot return null here, since Attach only creates an attachment for a
  // channel it found and the channel list never changes.
  void Detach() override {
    std::lock_guard<std::mutex> once(mu_);
    if (!core_) return;
    auto* c = core_->Find(channel_);
    {
      // Taking the channel lock waits for a frame in progress, so after Detach returns the slave's
      // callbacks are not entered again.
      std::lock_guard<std::mutex> lock(c->mu);
      auto& v = c->slaves;
      v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& e) { return e.id == id_; }),
              v.end());
    }
    // Dropping this reference may destroy the Core when the bus and all other attachments are
    // already gone.
    core_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Core> core_;
  const int channel_;
  const uint64_t id_;
};

// A negative count becomes zero: a bus with no channels, on which every attach and send fails.
VirtualLinBus::VirtualLinBus(int AChannelCount)
    : core_(std::make_shared<Core>(std::max(AChannelCount, 0))) {}

VirtualLinBus::~VirtualLinBus() = default;

int VirtualLinBus::ChannelCount() const {
  return static_cast<int>(core_->channels.size());
}

uint64_t VirtualLinBus::NowUs() const {
  return core_->NowUs();
}

std::shared_ptr<VirtualLinBus::Attachment> VirtualLinBus::Attach(int AChannel,
                                                                 std::shared_ptr<LinSlave> ASlave) {
  Core::Channel* c = core_->Find(AChannel);
  if (c == nullptr || !ASlave) return nullptr;
  const uint64_t id = core_->nextSlaveId.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->slaves.push_back({id, std::move(ASlave)});
  }
  return std::make_shared<SlaveAttachment>(core_, AChannel, id);
}

bool VirtualLinBus::SendMasterRequest(int AChannel, const LinFrameData& AData, uint64_t* ATimeUs) {
  Core::Channel* c = core_->Find(AChannel);
  if (c == nullptr) return false;
  // The lock covers every slave call and the monitor report, so frames on one channel never
  // interleave and monitors see them in bus order.
  std::lock_guard<std::mutex> lock(c->mu);
  // One time stamp serves every slave and the record of this frame.
  const uint64_t now = core_->NowUs();
  for (const auto& e : c->slaves) e.slave->OnMasterRequest(AData, now);
  // A master request is always recorded as answered.
  core_->Report({AChannel, kLinMasterRequestId, true, AData, now});
  if (ATimeUs != nullptr) *ATimeUs = now;
  return true;
}

std::optional<LinFrameData> VirtualLinBus::SendSlaveResponseHeader(int AChannel,
                                                                   uint64_t* ATimeUs) {
  Core::Channel* c = core_->Find(AChannel);
  if (c == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(c->mu);
  const uint64_t now = core_->NowUs();
  std::optional<LinFrameData> answer;
  // Every slave is asked even after one answered, so each slave sees every header; with two or
  // more answers the frames collide and the answer is dropped.
  int answers = 0;
  for (const auto& e : c->slaves) {
    if (auto a = e.slave->OnSlaveResponseHeader(now)) {
      ++answers;
      answer = a;
    }
  }
  if (answers != 1) answer.reset();
  // The record of a header nobody answered, or that collided, shows all padding.
  LinFrameData shown;
  shown.fill(kLinPadding);
  core_->Report({AChannel, kLinSlaveResponseId, answer.has_value(), answer ? *answer : shown, now});
  if (ATimeUs != nullptr) *ATimeUs = now;
  return answer;
}

int VirtualLinBus::AddMonitor(Monitor AMonitor) {
  std::lock_guard<std::mutex> lock(core_->monitorMu);
  // Monitor ids only increase, so a removed id is never handed out again.
  const int id = core_->nextMonitorId++;
  core_->monitors.emplace(id, std::move(AMonitor));
  return id;
}

void VirtualLinBus::RemoveMonitor(int AId) {
  std::lock_guard<std::mutex> lock(core_->monitorMu);
  core_->monitors.erase(AId);
}

// ---------------------------------------------------------------------------
// Diagnostic slave

LinDiagSlave::LinDiagSlave(uint8_t ANad, Handler AHandler, ReceptionHandler AOnReception)
    : nad_(ANad), handler_(std::move(AHandler)), onReception_(std::move(AOnReception)) {}

void LinDiagSlave::MissConsecutiveFrameHeaders(uint32_t ACount) {
  std::lock_guard<std::mutex> lock(mu_);
  missCf_ = ACount;
}

uint32_t LinDiagSlave::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Frames for other NADs are ignored before locking; the wildcard and functional NADs are accepted
// alongside the slave's own.
void LinDiagSlave::OnMasterRequest(const LinFrameData& AData, uint64_t ATimeUs) {
  const uint8_t nad = AData[0];
  if (nad != nad_ && nad != kWildcardNad && nad != kFunctionalNad) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The PCI's high nibble is the frame type; the low nibble is the single-frame length, the high
  // length bits or the sequence number.
  const uint8_t type = AData[1] >> 4;
  const uint8_t low = AData[1] & 0x0F;
  if (type == 0 || type == 1) {
    // A new request: the answers to the previous one are no longer wanted.
    pending_.clear();
    txFrames_.clear();
    txNext_ = 0;
    rxActive_ = false;
    rx_.clear();
    // Whether the request was sent to the functional NAD is kept until Complete decides if answers
    // are kept.
    rxFunctional_ = nad == kFunctionalNad;
  }
  if (type == 0) {
    // A single frame with length 0 or above 6 is ignored, after the reset above has already
    // dropped the previous state.
    if (low < 1 || low > 6) return;
    rx_.assign(AData.begin() + 2, AData.begin() + 2 + low);
    Complete(ATimeUs);
  } else if (type == 1) {
    // A first frame announcing fewer than 7 bytes is ignored, since such a message would go in a
    // single frame.
    const size_t length = (static_cast<size_t>(low) << 8) | AData[2];
    if (length < 7) return;
    // A first frame carries 5 data bytes, bytes 3 to 7.
    rx_.assign(AData.begin() + 3, AData.end());
    rxExpected_ = length;
    rxNextSn_ = 1;
    rxActive_ = true;
    // Runs with mu_ held and, through the bus, with the channel locked.
    if (onReception_) onReception_();
  } else if (type == 2) {
    // Consecutive frames with no reception in progress are ignored.
    if (!rxActive_) return;
    if (low != rxNextSn_) {
      rxActive_ = false;  // lost frame: the request is dropped
      return;
    }
    // Only the bytes still missing are taken, so padding of the last frame is not copied: with 20
    // expected and 17 held, n is 3.
    const size_t n = std::min<size_t>(6, rxExpected_ - rx_.size());
    rx_.insert(rx_.end(), AData.begin() + 2, AData.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    // Expected numbers run 1, 2 .. 15, 0, 1, matching SegmentLinMessage.
    rxNextSn_ = static_cast<uint8_t>((rxNextSn_ + 1) & 0x0F);
    if (rx_.size() == rxExpected_) {
      rxActive_ = false;
      Complete(ATimeUs);
    }
  }
}

// Called with mu_ held, so the handler runs under the slave's mutex as well as the channel lock.
void LinDiagSlave::Complete(uint64_t ATimeUs) {
  ++requests_;
  std::vector<LinSlaveAnswer> answers =
      handler_ ? handler_(rx_, rxFunctional_) : std::vector<LinSlaveAnswer>{};
  // A functional request is counted and handled, but its answers are discarded.
  if (rxFunctional_) return;
  for (auto& a : answers) {
    if (a.data.empty() || a.data.size() > kMaxMessage) continue;
    // An answer is ready its delay after completion: completed at 1000000 µs with delayMs 50 gives
    // readyUs 1050000.
    pending_.push_back({ATimeUs + static_cast<uint64_t>(a.delayMs) * 1000, std::move(a.data)});
  }
}

std::optional<LinFrameData> LinDiagSlave::OnSlaveResponseHeader(uint64_t ATimeUs) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new answer starts only when every frame of the current one has gone; pending_ is FIFO, so a
  // later answer with a shorter delay still waits behind an earlier one.
  if (txNext_ >= txFrames_.size()) {
    if (pending_.empty() || pending_.front().readyUs > ATimeUs) return std::nullopt;
    const auto& p = pending_.front().data;
    txFrames_ = SegmentLinMessage(nad_, p.data(), p.size());
    txNext_ = 0;
    pending_.pop_front();
  }
  // txNext_ above 0 means a consecutive frame is due; a missed header leaves txNext_ unchanged, so
  // the same frame goes out at the next header.
  if (txNext_ > 0 && missCf_ > 0) {
    --missCf_;
    return std::nullopt;
  }
  return txFrames_[txNext_++];
}

}  // namespace lomhost
