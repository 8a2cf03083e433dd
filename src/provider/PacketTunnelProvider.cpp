#include "provider/PacketTunnelProvider.h"

#include <utility>

#include "platform/Log.h"

namespace tunnel {

void PacketTunnelProvider::startTunnelWithOptions(std::optional<platform::NSDictionary> options,
                                                  platform::ErrorHandler completionHandler) {
  startTunnel(std::move(options), std::move(completionHandler));
}

void PacketTunnelProvider::stopTunnelWithReason(std::int64_t reason,
                                                platform::VoidHandler completionHandler) {
  platform::logLine("[stopTunnel] reason=" + std::to_string(reason));
  std::shared_ptr<platform::dispatch::ReadSource> source;
  {
    std::lock_guard lock(readSourceMutex_);
    source = std::exchange(readSource, nullptr);
  }
  // Cancelled outside the lock: cancelling may submit the cancel handler.
  if (source) source->cancel();
  if (completionHandler) completionHandler();
}

void PacketTunnelProvider::handleAppMessage(
    platform::NSData /*message*/, platform::AppMessageReplyHandler /*completionHandler*/) {
  // Accepted and discarded; the sender never gets a reply.
}

void PacketTunnelProvider::sleepWithCompletionHandler(platform::VoidHandler completionHandler) {
  if (completionHandler) completionHandler();
}

void PacketTunnelProvider::wake() {}

bool PacketTunnelProvider::hasReadSource() const {
  return currentReadSource() != nullptr;
}

std::shared_ptr<platform::dispatch::ReadSource> PacketTunnelProvider::currentReadSource() const {
  std::lock_guard lock(readSourceMutex_);
  return readSource;
}

std::weak_ptr<PacketTunnelProvider> PacketTunnelProvider::weakSelf() {
  return strongSelf();
}

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::strongSelf() {
  return std::static_pointer_cast<PacketTunnelProvider>(shared_from_this());
}

}  // namespace tunnel
