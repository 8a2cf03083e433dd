#include "hosts/linux/NetworkSettings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace {

using platform::NEIPv6Route;
using platform::NEIPv6Settings;
using platform::NEPacketTunnelNetworkSettings;
using platform::NSNumber;

NEPacketTunnelNetworkSettings settings(std::string address, NSNumber prefix, NSNumber mtu) {
  NEPacketTunnelNetworkSettings s(address);
  NEIPv6Settings ipv6({address}, {prefix});
  ipv6.setIncludedRoutes({NEIPv6Route("fd00::", prefix)});
  s.setIPv6Settings(std::move(ipv6));
  s.setMTU(mtu);
  return s;
}

TEST(NetworkSettings, PlanCarriesMtuAddressAndRoute) {
  const auto planned = linuxhost::planSettings(
      settings("fd00:0::2", NSNumber::fromInt64(64), NSNumber::fromInt64(1400)));
  const auto* plan = std::get_if<linuxhost::SettingsPlan>(&planned);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->mtu, 1400u);
  ASSERT_EQ(plan->addresses.size(), 1u);
  EXPECT_EQ(plan->addresses[0].text, "fd00::2/64");
  EXPECT_EQ(plan->addresses[0].address[0], 0xfd);
  EXPECT_EQ(plan->addresses[0].address[15], 2);
  ASSERT_EQ(plan->routes.size(), 1u);
  EXPECT_EQ(plan->routes[0].text, "fd00::/64");
  EXPECT_FALSE(plan->routes[0].gateway);
}

TEST(NetworkSettings, MissingPartsAreLeftAlone) {
  NEPacketTunnelNetworkSettings bare("fd00::2");
  const auto planned = linuxhost::planSettings(bare);
  const auto* plan = std::get_if<linuxhost::SettingsPlan>(&planned);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->mtu);
  EXPECT_TRUE(plan->addresses.empty());
  EXPECT_TRUE(plan->routes.empty());
}

// The kernel turns IPv6 off on a link below 1280; that matters only where IPv6 is asked for.
TEST(NetworkSettings, SmallMtuIsRefusedOnlyWithIPv6Settings) {
  const auto atMinimum = linuxhost::planSettings(
      settings("fd00::2", NSNumber::fromInt64(64), NSNumber::fromInt64(1280)));
  const auto* plan = std::get_if<linuxhost::SettingsPlan>(&atMinimum);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->mtu, 1280u);

  NEPacketTunnelNetworkSettings withoutIPv6("fd00::2");
  withoutIPv6.setMTU(NSNumber::fromInt64(576));
  const auto small = linuxhost::planSettings(withoutIPv6);
  plan = std::get_if<linuxhost::SettingsPlan>(&small);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->mtu, 576u);
}

TEST(NetworkSettings, OddSettingsAreRefusedWithTheHostsError) {
  struct Case {
    const char* name;
    NEPacketTunnelNetworkSettings settings;
    const char* mentioned;
  };
  auto withoutPrefix = [] {
    NEPacketTunnelNetworkSettings s("fd00::2");
    s.setIPv6Settings(NEIPv6Settings({"fd00::2"}, {}));
    return s;
  };
  auto withGateway = [](std::string gateway) {
    auto s = settings("fd00::2", NSNumber::fromInt64(64), NSNumber::fromInt64(1400));
    NEIPv6Settings ipv6 = *s.ipv6Settings();
    NEIPv6Route route("fd00::", NSNumber::fromInt64(64));
    route.setGatewayAddress(gateway);
    ipv6.setIncludedRoutes({route});
    s.setIPv6Settings(ipv6);
    return s;
  };
  const NSNumber p64 = NSNumber::fromInt64(64);
  const NSNumber mtu = NSNumber::fromInt64(1400);
  const Case cases[] = {
      {"IPv4 address", settings("10.0.0.1", p64, mtu), "10.0.0.1"},
      {"not an address", settings("fd00::zz", p64, mtu), "fd00::zz"},
      {"embedded NUL", settings(std::string("fd00::2\0x", 9), p64, mtu), "not an IPv6"},
      {"prefix above 128", settings("fd00::2", NSNumber::fromInt64(129), mtu), "129"},
      {"negative prefix", settings("fd00::2", NSNumber::fromInt64(-1), mtu), "-1"},
      {"fractional prefix", settings("fd00::2", NSNumber::fromDouble(64.5), mtu), "64.5"},
      {"huge prefix", settings("fd00::2", NSNumber::fromUInt64(UINT64_MAX), mtu), "outside"},
      {"negative MTU", settings("fd00::2", p64, NSNumber::fromInt64(-1)), "MTU -1"},
      {"MTU beyond 32 bits", settings("fd00::2", p64, NSNumber::fromInt64(1LL << 32)), "MTU"},
      {"MTU below IPv6's minimum", settings("fd00::2", p64, NSNumber::fromInt64(1279)),
       "MTU 1279 is below IPv6's minimum of 1280"},
      {"missing prefix length", withoutPrefix(), "no prefix length"},
      {"bad gateway", withGateway("gateway"), "gateway"},
  };
  for (const auto& c : cases) {
    const auto planned = linuxhost::planSettings(c.settings);
    const auto* error = std::get_if<platform::NSErrorRef>(&planned);
    ASSERT_TRUE(error && *error) << c.name;
    EXPECT_EQ((*error)->domain(), linuxhost::kHostErrorDomain) << c.name;
    EXPECT_EQ((*error)->code(), EINVAL) << c.name;
    const std::string text = (*error)->localizedDescription();
    EXPECT_NE(text.find(c.mentioned), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("Invalid argument"), std::string::npos) << c.name << ": " << text;
  }
}

// An address the link had before comes back with the time it has left: the
// time since it was read is taken off (in whole seconds, never in its
// favour), and once its valid lifetime is up it does not come back.
TEST(NetworkSettings, FoundAddressesKeepOnlyTheLifetimeTheyHaveLeft) {
  using std::chrono::milliseconds;
  using Lifetime = std::optional<std::uint32_t>;
  struct Case {
    Lifetime preferred, valid;
    int elapsedMs;
    bool kept;
    Lifetime preferredLeft, validLeft;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3'600'000, true, std::nullopt, std::nullopt},  // forever
      {3, 6, 0, true, 3, 6},
      {3, 6, 1, true, 2, 5},  // a part of a second counts whole
      {3, 6, 2000, true, 1, 4},
      {3, 6, 4000, true, 0, 2},  // deprecated, still valid
      {3, 6, 5999, false, {}, {}},
      {3, 6, 6000, false, {}, {}},
      {3, 6, 60'000, false, {}, {}},
      {0, 100, 10'000, true, 0, 90},
  };
  const std::chrono::steady_clock::time_point readAt{std::chrono::hours(5)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.valid.value_or(0)) + " s valid, " + std::to_string(c.elapsedMs) +
                 " ms later");
    linuxhost::FoundAddress found;
    found.preferredLifetime = c.preferred;
    found.validLifetime = c.valid;
    found.readAt = readAt;
    const auto left = linuxhost::withLifetimesLeft(found, readAt + milliseconds(c.elapsedMs));
    ASSERT_EQ(left.has_value(), c.kept);
    if (!left) continue;
    EXPECT_EQ(left->preferredLifetime, c.preferredLeft);
    EXPECT_EQ(left->validLifetime, c.validLeft);
  }
}

}  // namespace
