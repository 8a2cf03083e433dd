#include <gtest/gtest.h>

#include "ProviderFixture.h"

namespace {

using platform::NSDictionary;
using platform::NSNumber;
using testing_support::ProviderTest;
using testing_support::StartResult;

using StartSequenceTest = ProviderTest;

TEST_F(StartSequenceTest, MissingOrMistypedOptionsFailWithCodeOne) {
  const NSDictionary full{{"address", std::string("fd00::2")},
                          {"prefixLength", NSNumber::fromInt64(64)},
                          {"mtu", NSNumber::fromInt64(900)},
                          {"port", NSNumber::fromInt64(777)}};
  auto without = [&](const char* key) {
    NSDictionary d;
    for (const auto& [k, v] : full.entries()) {
      if (k != key) d.set(k, v);
    }
    return d;
  };
  auto with = [&](const char* key, platform::NSObject value) {
    NSDictionary d = full;
    d.set(key, std::move(value));
    return d;
  };
  struct Case {
    const char* name;
    std::optional<NSDictionary> options;
  };
  const Case cases[] = {
      {"absent", std::nullopt},
      {"empty", NSDictionary{}},
      {"no address", without("address")},
      {"no prefixLength", without("prefixLength")},
      {"no mtu", without("mtu")},
      {"no port", without("port")},
      {"address as number", with("address", NSNumber::fromInt64(1))},
      {"mtu as text", with("mtu", std::string("900"))},
      {"port as bytes", with("port", platform::NSData{0x03, 0x09})},
      {"prefixLength as other", with("prefixLength", platform::NSOpaque{"1"})},
      {"mtu 900.5", with("mtu", NSNumber::fromDouble(900.5))},
      {"port above signed range", with("port", NSNumber::fromUInt64(9223372036854775808ull))},
      {"key in other case",
       [&] {
         NSDictionary d = without("mtu");
         d.set("MTU", NSNumber::fromInt64(900));
         return d;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    StartResult result;
    provider->startTunnelWithOptions(c.options, result.handler());
    ASSERT_EQ(result.callCount(), 1);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain(), "PacketTunnel");
    EXPECT_EQ(result.error->code(), 1);
    EXPECT_EQ(result.error->userInfo().count(), 1u);
    EXPECT_EQ(result.error->localizedDescription(), "Missing options");
    const std::string shown = c.options ? c.options->description() : "nil";
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[startTunnel] called with options: " + shown,
                                        "[startTunnel] ERROR: missing required options"}));
    EXPECT_TRUE(host->appliedSettings().empty());
    EXPECT_EQ(provider->udpFD.load(), -1);
    EXPECT_FALSE(provider->hasReadSource());
  }
}

TEST_F(StartSequenceTest, ValidOptionsBuildTheSettingsAndWaitForTheHost) {
  NSDictionary options{{"address", std::string("fd00::2")},
                       {"prefixLength", NSNumber::fromInt64(64)},
                       {"mtu", NSNumber::fromDouble(900.0)},
                       {"port", NSNumber::fromUInt64(777)},
                       {"extra", std::string("kept in the log only")}};
  StartResult result;
  provider->startTunnelWithOptions(options, result.handler());

  EXPECT_EQ(result.callCount(), 0);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[startTunnel] called with options: {address = \"fd00::2\"; extra = \"kept in the "
                "log only\"; mtu = 900; port = 777; prefixLength = 64;}",
                "[startTunnel] address=fd00::2 network=fd00:: prefix=64 mtu=900 port=777"}));
  const auto applied = host->appliedSettings();
  ASSERT_EQ(applied.size(), 1u);
  const auto& settings = *applied[0];
  EXPECT_EQ(settings.tunnelRemoteAddress(), "fd00::2");
  EXPECT_EQ(settings.mtu(), NSNumber::fromInt64(900));
  ASSERT_TRUE(settings.ipv6Settings());
  const auto& ipv6 = *settings.ipv6Settings();
  EXPECT_EQ(ipv6.addresses(), std::vector<std::string>{"fd00::2"});
  EXPECT_EQ(ipv6.networkPrefixLengths(), std::vector<NSNumber>{NSNumber::fromInt64(64)});
  ASSERT_EQ(ipv6.includedRoutes().size(), 1u);
  const auto& route = ipv6.includedRoutes()[0];
  EXPECT_EQ(route.destinationAddress(), "fd00::");
  EXPECT_EQ(route.destinationNetworkPrefixLength(), NSNumber::fromInt64(64));
  EXPECT_FALSE(route.gatewayAddress());
  EXPECT_EQ(host->pendingContinuations(), 1u);
  EXPECT_EQ(provider->udpFD.load(), -1);
}

TEST_F(StartSequenceTest, OutOfRangeValuesPassThroughUnchecked) {
  StartResult result;
  provider->startTunnelWithOptions(testing_support::optionsFor(-7, -1500, "", 300),
                                   result.handler());
  EXPECT_EQ(log.messages().back(), "[startTunnel] address= network= prefix=300 mtu=-1500 port=-7");
  const auto applied = host->appliedSettings();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]->mtu(), NSNumber::fromInt64(-1500));
  EXPECT_EQ(applied[0]->ipv6Settings()->networkPrefixLengths()[0], NSNumber::fromInt64(300));
  EXPECT_EQ(applied[0]->ipv6Settings()->includedRoutes()[0].destinationNetworkPrefixLength(),
            NSNumber::fromInt64(300));
  EXPECT_EQ(result.callCount(), 0);
}

TEST_F(StartSequenceTest, ContinuationKeepsTheProviderAliveUntilReleased) {
  StartResult result;
  provider->startTunnelWithOptions(testing_support::optionsFor(1), result.handler());
  std::weak_ptr<tunnel::PacketTunnelProvider> weak = provider;
  provider.reset();
  EXPECT_FALSE(weak.expired());
  host->dropContinuations();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(result.callCount(), 0);
}

TEST_F(StartSequenceTest, HostErrorReachesTheCompletionAsTheSameObject) {
  StartResult result;
  provider->startTunnelWithOptions(testing_support::optionsFor(1), result.handler());
  log.clear();
  auto hostError = platform::makeError("HostDomain", 22, "settings refused");
  host->answerSettings(hostError);
  ASSERT_EQ(result.callCount(), 1);
  EXPECT_EQ(result.error, hostError);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[startTunnel] setTunnelNetworkSettings ERROR: " +
                                      hostError->description()}));
  EXPECT_EQ(provider->udpFD.load(), -1);
  EXPECT_FALSE(provider->hasReadSource());
  EXPECT_EQ(host->flow().readRequests(), 0u);
}

}  // namespace
