#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "provider/PacketTunnelProvider.h"

namespace tunnel {

namespace {

// No UDP datagram is longer than this, so a larger buffer would only waste memory.
constexpr std::int64_t kLargestDatagram = 65535;
constexpr std::int64_t kHeaderAllowance = 40;

std::size_t receiveBufferLength(std::int64_t mtu) {
  if (mtu >= kLargestDatagram - kHeaderAllowance) return kLargestDatagram;
  return static_cast<std::size_t>(std::max<std::int64_t>(mtu + kHeaderAllowance, 0));
}

}  // namespace

void PacketTunnelProvider::startForwarding(std::int32_t fd, std::int64_t mtu) {
  auto source = platform::dispatch::ReadSource::create(
      fd, platform::dispatch::globalQueue(platform::dispatch::QoS::UserInteractive));
  // Each handler is bound to its own socket: a source retired by a later start
  // drains and closes only what it was made for.
  source->setEventHandler([weak = weakSelf(), fd, mtu] { onUdpReadable(weak, fd, mtu); });
  source->setCancelHandler([weak = weakSelf(), fd] { onUdpSourceCancelled(weak, fd); });
  std::shared_ptr<platform::dispatch::ReadSource> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(readSourceMutex_);
    udpFD.store(fd);
    generation = forwardingGeneration_.fetch_add(1) + 1;
    source->resume();
    previous = std::exchange(readSource, std::move(source));
  }
  // A start without a stop since the last one: retire the earlier source and its socket.
  if (previous) previous->cancel();
  previous.reset();
  readFromTunnel(generation);
  platform::logLine("[startForwarding] forwarding started");
}

void PacketTunnelProvider::onUdpSourceCancelled(const std::weak_ptr<PacketTunnelProvider>& weak,
                                                std::int32_t fd) {
  if (fd < 0) return;
  auto provider = weak.lock();
  if (!provider) {
    // Nobody else can reach this socket any more; closing it is the only way it is not leaked.
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(provider->sendMutex_);
    // Cleared before the close: while this socket is open no other can carry its
    // number, so the comparison cannot mistake a later start's socket for it.
    std::int32_t expected = fd;
    provider->udpFD.compare_exchange_strong(expected, -1);
    ::close(fd);
  }
  if (provider->relaySourcePort_ != 0) provider->releaseRelaySourcePort();
}

void PacketTunnelProvider::onUdpReadable(const std::weak_ptr<PacketTunnelProvider>& weak,
                                         std::int32_t fd, std::int64_t mtu) {
  auto provider = weak.lock();
  if (!provider) return;
  if (provider->udpFD.load() < 0) {
    // Nothing to relay to, but the datagram is taken: left queued, the
    // level-triggered source would report it again at once, for ever.
    (void)::recv(fd, nullptr, 0, MSG_DONTWAIT);
    return;
  }
  // One receive buffer per worker thread, kept: sizing and zeroing mtu + 40
  // bytes for every datagram cost more than the datagram itself.
  thread_local platform::NSData received;
  const std::size_t length = receiveBufferLength(mtu);
  if (received.size() < length) received.resize(length);
  // Never waits: a refusal (ICMP) reports the socket readable, and a send on
  // the packet-read path may take that error first; a waiting receive would
  // then hold this worker, and the stop's cancel behind it, until a datagram
  // came. One receive per event still; the would-block result stays silent.
  const ssize_t n = ::recv(fd, received.data(), length, MSG_DONTWAIT);
  if (n > 0) {
    if (auto flow = provider->packetFlow()) {
      // Lent for the call: a flow that writes the bytes as they are copies nothing.
      const platform::PacketBytes packet(received.data(), static_cast<std::size_t>(n));
      const auto label = platform::NSNumber::fromInt64(platform::kPacketProtocolIPv6);
      flow->writePacketBytes({&packet, 1}, {&label, 1});
    }
  } else if (n == 0) {
    if (auto flow = provider->packetFlow()) flow->noteEmptyDatagram();
  } else if (errno != EAGAIN) {
    platform::logLine("[UDP->TUN] recv error: " + platform::systemErrorText(errno));
  }
}

void PacketTunnelProvider::readFromTunnel() {
  readFromTunnel(forwardingGeneration_.load());
}

void PacketTunnelProvider::readFromTunnel(std::uint64_t generation) {
  readFromTunnel(generation, weakSelf());
}

void PacketTunnelProvider::readFromTunnel(std::uint64_t generation,
                                          std::weak_ptr<PacketTunnelProvider> weak) {
  auto flow = packetFlow();
  if (!flow) return;
  // The packets lent, not copied: a flow that holds them already (the system's) then
  // allocates nothing per packet on the way out. Each completion hands its own
  // reference on to the read it arms, so the loop costs no new one per batch.
  flow->readPacketBytesWithCompletionHandler(
      [weak = std::move(weak), generation](std::span<const platform::PacketBytes> packets) mutable {
        onTunnelPackets(weak, generation, packets);
      });
}

void PacketTunnelProvider::onTunnelPackets(std::weak_ptr<PacketTunnelProvider>& weak,
                                           std::uint64_t generation,
                                           std::span<const platform::PacketBytes> packets) {
  auto provider = weak.lock();
  if (!provider || provider->udpFD.load() < 0) return;
  {
    // Once for the batch: a cancel waiting to close the socket waits for a few
    // sends at most, and is let in before any line is logged.
    std::unique_lock lock(provider->sendMutex_);
    for (const platform::PacketBytes packet : packets) {
      if (::send(provider->udpFD.load(), packet.data(), packet.size(), 0) >= 0) continue;
      const int error = errno;
      lock.unlock();
      platform::logLine("[TUN->UDP] send error: " + platform::systemErrorText(error));
      lock.lock();
    }
  }
  if (generation == provider->forwardingGeneration_.load()) {
    provider->readFromTunnel(generation, std::move(weak));
  }
}

}  // namespace tunnel
