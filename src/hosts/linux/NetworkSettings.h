// Puts the provider's tunnel settings into effect on the TUN interface through
// rtnetlink (MTU, IPv6 addresses, included routes, link up), and takes them
// back out again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hosts/linux/HostTypes.h"
#include "platform/NSError.h"
#include "platform/NetworkExtension.h"

namespace linuxhost {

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

// An IPv6 address as it was on the interface, with what it takes to add it
// again the same way.
struct FoundAddress {
  IPv6Bytes local{};
  std::optional<IPv6Bytes> peer;  // a point-to-point address's other end
  int prefixLength = 0;
  std::uint8_t scope = 0;
  std::uint32_t flags = 0;                         // IFA_F_*; the kernel keeps those one may set
  std::optional<std::uint32_t> preferredLifetime;  // seconds left; absent: forever
  std::optional<std::uint32_t> validLifetime;
  std::chrono::steady_clock::time_point readAt{};  // when the lifetimes were read
  std::optional<std::uint32_t> metric;             // of its prefix route
  std::optional<std::uint8_t> protocol;
  std::string text;
};

// `found` as it is to be added again at `now`: its lifetimes run on, less
// the time since they were read (whole seconds, rounded so that none grows);
// nullopt once its valid lifetime has run out.
std::optional<FoundAddress> withLifetimesLeft(FoundAddress found,
                                              std::chrono::steady_clock::time_point now);

// What applied settings changed on the interface, and only that: what was
// so before them (an address or route already there, a link already up, the
// same MTU) is not theirs to undo.
struct InterfaceChanges {
  std::optional<std::uint32_t> originalMtu;  // the MTU before the settings'
  bool broughtUp = false;                    // the link was down
  std::vector<AddressStep> addresses;        // added by the settings
  std::vector<RouteStep> routes;             // added by the settings
  // The link's IPv6 addresses before it was brought up, newest first: the
  // kernel drops them when the link goes down again.
  std::vector<FoundAddress> addressesWhileDown;

  bool empty() const { return !originalMtu && !broughtUp && addresses.empty() && routes.empty(); }
};

// Applies the plan in order and adds what it changed to `changes`; null on
// success. On a failure what this call had changed is undone before the
// error is returned.
platform::NSErrorRef applySettings(const SettingsPlan& plan, unsigned ifindex,
                                   const std::string& ifname, InterfaceChanges& changes);

enum class AppliedAgain {
  Applied,    // something was missing and is back
  Unchanged,  // nothing was missing
  LinkDown,   // the link is down (again): nothing can be applied now
};

// Applies the plan again to a link that lost some of it (it went down and up,
// or someone removed an address or route): only what is missing, and never
// bringing the link up. What it restores of the interface's own, or what
// was there before the settings, is not added to `changes`.
std::variant<AppliedAgain, platform::NSErrorRef> applySettingsAgain(const SettingsPlan& plan,
                                                                    unsigned ifindex,
                                                                    const std::string& ifname,
                                                                    InterfaceChanges& changes);

// Undoes `changes` and clears them; null, or the first failure. An interface
// that is gone, or an address or route already gone, needs no undoing. When
// the link goes down again, the addresses it had before go back on it.
platform::NSErrorRef undoChanges(InterfaceChanges& changes, unsigned ifindex,
                                 const std::string& ifname);

}  // namespace linuxhost
