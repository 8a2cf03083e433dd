// The provider: the one long-lived object the host sees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/Dispatch.h"
#include "platform/NetworkExtension.h"

namespace tunnel {

// The four start options, read and type-tested but not range-tested.
struct TunnelOptions {
  std::string address;
  std::int64_t prefixLength = 0;
  std::int64_t mtu = 0;
  std::int64_t port = 0;
};

// The keys the start reads, in the order it reads them; "address" holds a
// string, the others whole numbers.
inline constexpr const char* kTunnelOptionKeys[] = {"address", "prefixLength", "mtu", "port"};

// The key at which reading the options stopped, with what it held there
// (nothing when it was absent). Absent options and an empty map stop at the
// first key.
struct UnreadOption {
  std::string key;
  std::optional<platform::NSObject> value;
};

// Reads the four options as the start does: the record, or where it stopped.
std::variant<TunnelOptions, UnreadOption> readEachTunnelOption(
    const std::optional<platform::NSDictionary>& options);

// Reads the four options; nullopt when any is absent or of the wrong kind.
std::optional<TunnelOptions> readTunnelOptions(
    const std::optional<platform::NSDictionary>& options);

// Errors with which a start fails.
namespace TunnelError {
inline const std::string domain = "PacketTunnel";
enum Code : std::int64_t {
  missingOptions = 1,
  socketFailed = 2,
  connectFailed = 3,
  bindFailed = 4,  // only with a relay source port
};
platform::NSErrorRef make(Code code, std::string description);
}  // namespace TunnelError

// The settings handed to the host for one start.
std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> makeTunnelSettings(
    const TunnelOptions& options, const std::string& network);

class PacketTunnelProvider final : public platform::NEPacketTunnelProvider {
 public:
  PacketTunnelProvider() = default;
  // With a relay source port (1 to 65535) every relay socket is bound to
  // 127.0.0.1 at that port before it connects, so the companion can tell the
  // relay by its source port; 0 leaves the socket unbound.
  explicit PacketTunnelProvider(std::uint16_t relaySourcePort)
      : relaySourcePort_(relaySourcePort) {}
  ~PacketTunnelProvider() override = default;

  // How long a start waits for the earlier relay socket to give the source port back.
  static constexpr auto kRelayPortWait = std::chrono::seconds(2);
  static constexpr auto kRelayPortRecheck = std::chrono::milliseconds(10);

  void startTunnelWithOptions(std::optional<platform::NSDictionary> options,
                              platform::ErrorHandler completionHandler) override;
  void stopTunnelWithReason(std::int64_t reason, platform::VoidHandler completionHandler) override;
  void handleAppMessage(platform::NSData message,
                        platform::AppMessageReplyHandler completionHandler) override;
  void sleepWithCompletionHandler(platform::VoidHandler completionHandler) override;
  void wake() override;

  // Relay operations. startForwarding is handed the connected socket it
  // publishes in udpFD and watches, so overlapping starts never share one.
  void startForwarding(std::int32_t fd, std::int64_t mtu);
  void readFromTunnel();

  // -1 when the provider has no relay socket.
  std::atomic<std::int32_t> udpFD{-1};

  // For inspection by hosts and tests.
  bool hasReadSource() const;
  std::shared_ptr<platform::dispatch::ReadSource> currentReadSource() const;

 private:
  // The settings continuation: holds the provider and the completion strongly.
  struct SettingsContinuation {
    platform::ErrorHandler completion;
    std::int64_t port;
    std::shared_ptr<PacketTunnelProvider> provider;
    std::int64_t mtu;
    void operator()(const platform::NSErrorRef& error) const;
  };

  void startTunnel(std::optional<platform::NSDictionary> options,
                   platform::ErrorHandler completion);
  void onTunnelSettingsApplied(const platform::NSErrorRef& error,
                               const platform::ErrorHandler& completion, std::int64_t port,
                               std::int64_t mtu);
  static void onUdpReadable(const std::weak_ptr<PacketTunnelProvider>& weak, std::int32_t fd,
                            std::int64_t mtu);
  static void onUdpSourceCancelled(const std::weak_ptr<PacketTunnelProvider>& weak,
                                   std::int32_t fd);
  // Moves `weak` on to the read it arms next.
  static void onTunnelPackets(std::weak_ptr<PacketTunnelProvider>& weak, std::uint64_t generation,
                              std::span<const platform::PacketBytes> packets);
  // Binds the new relay socket to the source port, waiting (kRelayPortWait at
  // most) while an earlier socket of this provider still holds it; 0, or the
  // bind's errno.
  int bindRelaySourcePort(int fd);
  // A socket bound by bindRelaySourcePort has been closed.
  void releaseRelaySourcePort();
  // Arms the next packet read of the loop started with this generation.
  void readFromTunnel(std::uint64_t generation);
  void readFromTunnel(std::uint64_t generation, std::weak_ptr<PacketTunnelProvider> weak);
  std::weak_ptr<PacketTunnelProvider> weakSelf();
  std::shared_ptr<PacketTunnelProvider> strongSelf();

  // Serialises the writers of readSource (startForwarding, stopTunnel), and
  // makes "publish udpFD, store the source" one step, so overlapping starts
  // end with the field and the source naming the same socket.
  mutable std::mutex readSourceMutex_;
  std::shared_ptr<platform::dispatch::ReadSource> readSource;

  // Held around "load udpFD, send" (once per batch of packets read) and around
  // "clear udpFD, close", so a send never reaches a descriptor number the
  // cancel handler has just released.
  std::mutex sendMutex_;

  // Bumped by each startForwarding (under readSourceMutex_). Each packet-read
  // loop carries the generation it was started with into every read it arms;
  // a loop from an earlier start sees the change and stops re-arming, so one
  // loop runs at a time.
  std::atomic<std::uint64_t> forwardingGeneration_{0};

  const std::uint16_t relaySourcePort_ = 0;
  // How many of this provider's sockets hold the source port. The cancel
  // handler closes a retired socket on a worker, after the stop has returned;
  // a restart waits here for it rather than fail on a port still in use.
  std::mutex relayPortMutex_;
  std::condition_variable relayPortReleased_;
  int relayPortHolders_ = 0;
};

}  // namespace tunnel
