// The packet flow on a TUN descriptor.
//
// One reader thread per flow answers the outstanding reads: it reads every
// packet already queued (up to kMaxBatch) and calls the oldest handler with
// them, without holding any lock. Between reads it sleeps in poll(), and with
// no read outstanding it sleeps on a condition variable, so an idle tunnel
// costs nothing. Writes go straight from the caller's thread to the
// descriptor, one write() per packet, so neither direction waits on the other.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "platform/NetworkExtension.h"
#include "platform/UniqueFd.h"

namespace linuxhost {

class TunPacketFlow final : public platform::NEPacketTunnelFlow {
 public:
  static constexpr std::size_t kMaxBatch = 64;

  // The descriptor must be non-blocking and deliver one packet per read().
  explicit TunPacketFlow(platform::UniqueFd descriptor);
  ~TunPacketFlow() override;
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  void readPacketsWithCompletionHandler(platform::PacketReadHandler handler) override;
  bool writePackets(std::vector<platform::NSData> packets,
                    std::vector<platform::NSNumber> protocols) override;

  // Stops the reader and drops the handlers still waiting (they may hold the
  // provider). Idempotent; later reads are dropped, writes still go out.
  void shutdown();

  // 30 for a version-6 packet, 2 for version 4, by the first nibble.
  static std::int32_t protocolLabel(const platform::NSData& packet);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread reader_;
};

}  // namespace linuxhost
