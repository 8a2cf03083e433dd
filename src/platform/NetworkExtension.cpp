#include "platform/NetworkExtension.h"

namespace platform {

void NEPacketTunnelProvider::setTunnelNetworkSettings(
    std::shared_ptr<const NEPacketTunnelNetworkSettings> settings, ErrorHandler completionHandler) {
  if (!host_) {
    completionHandler(
        makeError(kHostErrorDomain, kHostErrorNoHost, "No host is attached to the provider"));
    return;
  }
  host_->setTunnelNetworkSettings(std::move(settings), std::move(completionHandler));
}

std::shared_ptr<NEPacketTunnelFlow> NEPacketTunnelProvider::packetFlow() const {
  return host_ ? host_->packetFlow() : nullptr;
}

}  // namespace platform
