#include "tools/ecusim/CanLink.h"

#include <chrono>
#include <thread>

namespace ecusim {

bool ParseCanChannel(const std::string& text, ChannelSpec* spec, std::string* error) {
  const std::string socketcan = "socketcan:";
  if (text.rfind(socketcan, 0) == 0) {
    const std::string iface = text.substr(socketcan.size());
    // Linux interface names: 1..15 characters, no '/', no blanks.
    if (iface.empty() || iface.size() > 15 || iface.find_first_of("/ \t:") != std::string::npos) {
      *error = "bad interface name in channel '" + text + "' (1 to 15 characters)";
      return false;
    }
    spec->kind = ChannelSpec::Kind::SocketCan;
    spec->name = iface;
    return true;
  }
  *error = "unknown channel '" + text + "': a CAN ECU serves " + kCanChannelKinds;
  return false;
}

std::unique_ptr<CanLink> CanLink::Open(lomhost::VirtualCanBus& bus, const ChannelSpec& spec,
                                       std::string* error) {
  std::unique_ptr<CanLink> link(new CanLink(bus));
  CanLink* self = link.get();
  // Attached first, so the socket's reader has a node to name as the echo target.
  link->node_ = bus.Attach("ecusim-link", [self](const TLIBCANFD& f) { self->OnBusFrame(f); });
  const bool ok = link->socket_.Open(
      spec.name, 0,
      [self](const TLIBCANFD& frame, bool ownEcho) {
        // Our own writes were confirmed on the virtual bus already.
        if (ownEcho) return;
        self->framesIn_.fetch_add(1);
        // Echoed to our node (with the transmit flag), so it is not written back.
        self->bus_.InjectExternal(frame, self->node_.get());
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
  socket_.Close();
}

void CanLink::OnBusFrame(const TLIBCANFD& frame) {
  // Frames with the transmit flag are the ones we injected; the others were sent by
  // the ECU on the virtual bus and go out.
  if (frame.GetTX() || frame.FIdxChn != 0) return;
  for (int attempt = 0; attempt <= kWriteRetries; ++attempt) {
    if (socket_.Write(frame)) {
      framesOut_.fetch_add(1);
      return;
    }
    if (!socket_.IsOpen()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writeFailures_.fetch_add(1);
}

CanLinkStats CanLink::Stats() const {
  CanLinkStats s;
  s.framesIn = framesIn_.load();
  s.framesOut = framesOut_.load();
  s.writeFailures = writeFailures_.load();
  return s;
}

}  // namespace ecusim
