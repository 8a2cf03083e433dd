#include "platform/NetworkExtension.h"

namespace platform {

void NEPacketTunnelFlow::readPacketBytesWithCompletionHandler(PacketBytesReadHandler handler) {
  readPacketsWithCompletionHandler(
      [handler = std::move(handler)](std::vector<NSData> packets, std::vector<NSNumber>) {
        std::vector<PacketBytes> lent(packets.begin(), packets.end());
        handler(lent);
      });
}

bool NEPacketTunnelFlow::writePacketBytes(std::span<const PacketBytes> packets,
                                          std::span<const NSNumber> protocols) {
  std::vector<NSData> copies;
  copies.reserve(packets.size());
  for (const PacketBytes packet : packets) copies.emplace_back(packet.begin(), packet.end());
  return writePackets(std::move(copies), std::vector<NSNumber>(protocols.begin(), protocols.end()));
}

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
