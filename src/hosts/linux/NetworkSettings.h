// Puts the provider's tunnel settings into effect on the TUN interface through
// rtnetlink: MTU, IPv6 addresses, included routes, link up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/NSError.h"
#include "platform/NetworkExtension.h"

namespace linuxhost {

// The domain of every error this host reports; the code is the error number.
inline const std::string kHostErrorDomain = "TunnelHost";

platform::NSErrorRef hostError(int error, const std::string& what);

using IPv6Bytes = std::array<std::uint8_t, 16>;

struct AddressStep {
  IPv6Bytes address{};
  int prefixLength = 0;
  std::string text;  // "fd00::2/64", for messages
};

struct RouteStep {
  IPv6Bytes destination{};
  int prefixLength = 0;
  std::optional<IPv6Bytes> gateway;
  std::string text;
};

// The settings checked and converted, before anything touches the interface.
struct SettingsPlan {
  std::optional<std::uint32_t> mtu;
  std::vector<AddressStep> addresses;
  std::vector<RouteStep> routes;
};

// Refuses what no kernel call could make sense of (a text that is not IPv6, a
// prefix length outside 0..128, a negative MTU, a missing prefix length).
std::variant<SettingsPlan, platform::NSErrorRef> planSettings(
    const platform::NEPacketTunnelNetworkSettings& settings);

// Applies the plan in order; null on success, else the first failure.
platform::NSErrorRef applySettings(const SettingsPlan& plan, unsigned ifindex,
                                   const std::string& ifname);

}  // namespace linuxhost
