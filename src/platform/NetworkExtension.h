// The VPN host interface: the provider base class, its packet flow and the
// tunnel settings objects. Each host implements NEProviderHost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/NSError.h"
#include "platform/Object.h"

namespace platform {

// Protocol-family labels used by the packet flow: the desktop platform's own
// AF_INET6 and AF_INET (30 and 2), which the Linux stand-in imitates. Defined
// once per OS.
extern const std::int32_t kPacketProtocolIPv6;
extern const std::int32_t kPacketProtocolIPv4;

class NEIPv6Route {
 public:
  NEIPv6Route(std::string destinationAddress, NSNumber networkPrefixLength)
      : destinationAddress_(std::move(destinationAddress)),
        networkPrefixLength_(networkPrefixLength) {}
  void setGatewayAddress(std::optional<std::string> gateway) {
    gatewayAddress_ = std::move(gateway);
  }

  const std::string& destinationAddress() const { return destinationAddress_; }
  const NSNumber& destinationNetworkPrefixLength() const { return networkPrefixLength_; }
  const std::optional<std::string>& gatewayAddress() const { return gatewayAddress_; }

 private:
  std::string destinationAddress_;
  NSNumber networkPrefixLength_;
  std::optional<std::string> gatewayAddress_;
};

class NEIPv6Settings {
 public:
  NEIPv6Settings(std::vector<std::string> addresses, std::vector<NSNumber> networkPrefixLengths)
      : addresses_(std::move(addresses)), networkPrefixLengths_(std::move(networkPrefixLengths)) {}
  void setIncludedRoutes(std::vector<NEIPv6Route> routes) { includedRoutes_ = std::move(routes); }

  const std::vector<std::string>& addresses() const { return addresses_; }
  const std::vector<NSNumber>& networkPrefixLengths() const { return networkPrefixLengths_; }
  const std::vector<NEIPv6Route>& includedRoutes() const { return includedRoutes_; }

 private:
  std::vector<std::string> addresses_;
  std::vector<NSNumber> networkPrefixLengths_;
  std::vector<NEIPv6Route> includedRoutes_;
};

class NEPacketTunnelNetworkSettings {
 public:
  explicit NEPacketTunnelNetworkSettings(std::string tunnelRemoteAddress)
      : tunnelRemoteAddress_(std::move(tunnelRemoteAddress)) {}
  void setIPv6Settings(std::optional<NEIPv6Settings> settings) {
    ipv6Settings_ = std::move(settings);
  }
  void setMTU(std::optional<NSNumber> mtu) { mtu_ = mtu; }

  const std::string& tunnelRemoteAddress() const { return tunnelRemoteAddress_; }
  const std::optional<NEIPv6Settings>& ipv6Settings() const { return ipv6Settings_; }
  const std::optional<NSNumber>& mtu() const { return mtu_; }

 private:
  std::string tunnelRemoteAddress_;
  std::optional<NEIPv6Settings> ipv6Settings_;
  std::optional<NSNumber> mtu_;
};

using PacketReadHandler =
    std::function<void(std::vector<NSData> packets, std::vector<NSNumber> protocols)>;
// One packet's bytes as the flow holds them, lent only while the handler given them runs.
using PacketBytes = std::span<const std::uint8_t>;
using PacketBytesReadHandler = std::function<void(std::span<const PacketBytes> packets)>;

class NEPacketTunnelFlow {
 public:
  virtual ~NEPacketTunnelFlow() = default;
  // The handler runs once, later, with the next batch the interface emitted.
  virtual void readPacketsWithCompletionHandler(PacketReadHandler handler) = 0;
  // The same read with the packets lent rather than copied, so that a flow which holds them
  // already (the system's) allocates nothing per packet. By default it lends the copies that
  // readPacketsWithCompletionHandler makes.
  virtual void readPacketBytesWithCompletionHandler(PacketBytesReadHandler handler);
  // Hands the packets to the interface; true when all were accepted.
  virtual bool writePackets(std::vector<NSData> packets, std::vector<NSNumber> protocols) = 0;
  // The same write with the packets lent for the call, so that a flow which can pass the bytes
  // on as they are (the Linux interface) allocates nothing per packet. By default it copies them
  // into writePackets.
  virtual bool writePacketBytes(std::span<const PacketBytes> packets,
                                std::span<const NSNumber> protocols);
  // The relay received an empty datagram, which it never writes. A flow that
  // keeps counts counts it; by default nothing happens.
  virtual void noteEmptyDatagram() {}
};

// The host layer's own errors. The system's domains (NEVPNErrorDomain and the like) and their
// codes are the system's to give.
inline constexpr char kHostErrorDomain[] = "PacketTunnelHost";
enum HostErrorCode : std::int64_t {
  kHostErrorProviderGone = 1,  // the host outlived the object that answers for the provider
  kHostErrorNoHost = 2,        // no host was attached to the provider
};

using ErrorHandler = std::function<void(NSErrorRef error)>;  // null error: success
using VoidHandler = std::function<void()>;
using AppMessageReplyHandler = std::function<void(std::optional<NSData> reply)>;

// What each host implements; the provider base class forwards to it.
class NEProviderHost {
 public:
  virtual ~NEProviderHost() = default;
  // The handler runs once, with no error once the settings are in effect, else with the host's
  // error.
  virtual void setTunnelNetworkSettings(
      std::shared_ptr<const NEPacketTunnelNetworkSettings> settings,
      ErrorHandler completionHandler) = 0;
  virtual std::shared_ptr<NEPacketTunnelFlow> packetFlow() = 0;
};

// Hosts create providers in a std::shared_ptr and attach themselves before the
// first entry point is called.
class NEPacketTunnelProvider : public std::enable_shared_from_this<NEPacketTunnelProvider> {
 public:
  NEPacketTunnelProvider() = default;
  virtual ~NEPacketTunnelProvider() = default;
  NEPacketTunnelProvider(const NEPacketTunnelProvider&) = delete;
  NEPacketTunnelProvider& operator=(const NEPacketTunnelProvider&) = delete;

  void attachHost(std::shared_ptr<NEProviderHost> host) { host_ = std::move(host); }

  // Entry points the host calls.
  virtual void startTunnelWithOptions(std::optional<NSDictionary> options,
                                      ErrorHandler completionHandler) = 0;
  virtual void stopTunnelWithReason(std::int64_t reason, VoidHandler completionHandler) = 0;
  virtual void handleAppMessage(NSData message, AppMessageReplyHandler completionHandler) = 0;
  virtual void sleepWithCompletionHandler(VoidHandler completionHandler) = 0;
  virtual void wake() = 0;

  // Calls into the host.
  void setTunnelNetworkSettings(std::shared_ptr<const NEPacketTunnelNetworkSettings> settings,
                                ErrorHandler completionHandler);
  std::shared_ptr<NEPacketTunnelFlow> packetFlow() const;

 private:
  std::shared_ptr<NEProviderHost> host_;
};

}  // namespace platform
