#include "tools/ecusim/CanLink.h"

#include <chrono>
#include <thread>

namespace ecusim {

bool ParseCanChannel(const std::string& text, ChannelSpec* spec, std::string* error) {
  if (lomhost::ParseCanChannelSpec(text, spec, error)) return true;
  if (text.rfind("socketcan:", 0) != 0 && text.rfind("udpmc", 0) != 0) {
    *error = "unknown channel '" + text + "': a CAN ECU serves " + kCanChannelKinds;
  }
  return false;
}

std::unique_ptr<ExternalCanChannel> MakeExternalCanChannel(const ChannelSpec& spec) {
  return lomhost::MakeExternalCanChannel(spec, 0);
}

std::unique_ptr<CanLink> CanLink::Open(lomhost::VirtualCanBus& bus, const ChannelSpec& spec,
                                       std::string* error) {
  return Open(bus, MakeExternalCanChannel(spec), error);
}

std::unique_ptr<CanLink> CanLink::Open(lomhost::VirtualCanBus& bus,
                                       std::unique_ptr<ExternalCanChannel> channel,
                                       std::string* error) {
  std::unique_ptr<CanLink> link(new CanLink(bus));
  CanLink* self = link.get();
  link->channel_ = std::move(channel);
  // Attached first, so the channel's reader has a node to name as the echo target.
  link->node_ = bus.Attach("ecusim-link", [self](const TLIBCANFD& f) { self->OnBusFrame(f); });
  const bool ok = link->channel_->Open(
      [self](const TLIBCANFD& frame, bool ownEcho) {
        // Our own writes were confirmed on the virtual bus already.
        if (ownEcho) return;
        // Echoed to our node (with the transmit flag), so it is not written back.
        TLIBCANFD onBus = frame;
        onBus.FIdxChn = 0;
        if (self->bus_.InjectExternal(onBus, self->node_.get())) {
          self->framesIn_.fetch_add(1);
        } else {
          self->framesDropped_.fetch_add(1);
        }
      },
      error);
  if (!ok) {
    link->node_->Detach();
    return nullptr;
  }
  return link;
}

CanLink::~CanLink() {
  // The bus stops calling OnBusFrame first, so nothing writes to a closing socket.
  if (node_) node_->Detach();
  if (channel_) channel_->Close();
}

void CanLink::OnBusFrame(const TLIBCANFD& frame) {
  // Frames with the transmit flag are the ones we injected; the others were sent by
  // the ECU on the virtual bus and go out.
  if (frame.GetTX() || frame.FIdxChn != 0) return;
  for (int attempt = 0; attempt <= kWriteRetries; ++attempt) {
    if (channel_->Write(frame)) {
      framesOut_.fetch_add(1);
      return;
    }
    if (!channel_->IsOpen()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writeFailures_.fetch_add(1);
}

CanLinkStats CanLink::Stats() const {
  CanLinkStats s;
  s.framesIn = framesIn_.load();
  s.framesDropped = framesDropped_.load();
  s.framesOut = framesOut_.load();
  s.writeFailures = writeFailures_.load();
  return s;
}

}  // namespace ecusim
