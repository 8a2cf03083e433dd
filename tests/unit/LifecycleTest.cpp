#include <gtest/gtest.h>

#include "ProviderFixture.h"

namespace {

using testing_support::Companion;
using testing_support::descriptorIsOpen;
using testing_support::eventually;
using testing_support::optionsFor;
using testing_support::ProviderTest;
using testing_support::StartResult;

using LifecycleTest = ProviderTest;

TEST_F(LifecycleTest, NewProviderHasNoSocketAndNoSource) {
  EXPECT_EQ(provider->udpFD.load(), -1);
  EXPECT_FALSE(provider->hasReadSource());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(LifecycleTest, StopWithoutForwardingOnlyLogsAndCompletes) {
  const std::int64_t reasons[] = {1, 0, -1, INT64_MIN, INT64_MAX};
  for (std::int64_t reason : reasons) {
    int calls = 0;
    provider->stopTunnelWithReason(reason, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "[stopTunnel] reason=1", "[stopTunnel] reason=0", "[stopTunnel] reason=-1",
          "[stopTunnel] reason=-9223372036854775808", "[stopTunnel] reason=9223372036854775807"}));
  EXPECT_EQ(provider->udpFD.load(), -1);
  EXPECT_FALSE(provider->hasReadSource());
}

TEST_F(LifecycleTest, StopWhileStartIsPendingDoesNotEndThatStart) {
  Companion companion;
  StartResult result;
  provider->startTunnelWithOptions(optionsFor(companion.port()), result.handler());
  stop(3);
  EXPECT_EQ(provider->udpFD.load(), -1);
  host->answerSettings();
  ASSERT_EQ(result.callCount(), 1);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(provider->hasReadSource());
  EXPECT_GE(provider->udpFD.load(), 0);
  stop(1);
}

TEST_F(LifecycleTest, StopCancelsTheSourceThenTheCancelHandlerClosesTheSocket) {
  Companion companion;
  auto result = start(optionsFor(companion.port()));
  ASSERT_FALSE(result->error);
  const int fd = provider->udpFD.load();
  ASSERT_GE(fd, 0);
  auto source = provider->currentReadSource();
  ASSERT_TRUE(source);

  int calls = 0;
  provider->stopTunnelWithReason(1, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(provider->hasReadSource());
  EXPECT_TRUE(source->isCancelled());
  // The cancel handler clears udpFD and then closes: the close is what is awaited.
  ASSERT_TRUE(eventually([&] { return !descriptorIsOpen(fd); }));
  EXPECT_EQ(provider->udpFD.load(), -1);

  log.clear();
  provider->stopTunnelWithReason(2, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[stopTunnel] reason=2"});
}

TEST_F(LifecycleTest, AppMessageSleepAndWakeChangeNothingWhileForwarding) {
  Companion companion;
  auto result = start(optionsFor(companion.port()));
  ASSERT_FALSE(result->error);
  const int fd = provider->udpFD.load();
  log.clear();

  bool replied = false;
  provider->handleAppMessage({1, 2, 3}, [&](std::optional<platform::NSData>) { replied = true; });
  int sleeps = 0;
  provider->sleepWithCompletionHandler([&] { ++sleeps; });
  EXPECT_EQ(sleeps, 1);
  provider->wake();

  EXPECT_FALSE(replied);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(provider->udpFD.load(), fd);
  EXPECT_TRUE(provider->hasReadSource());

  // Both directions still relay.
  companion.sendTo(fd, {0x60, 1});
  ASSERT_TRUE(host->flow().waitForWritten(1));
  ASSERT_TRUE(host->flow().deliver({{0x60, 2}}));
  EXPECT_EQ(companion.receive(), (platform::NSData{0x60, 2}));
  stop();
}

TEST_F(LifecycleTest, AppMessageSleepAndWakeBeforeAnyStart) {
  bool replied = false;
  provider->handleAppMessage({}, [&](std::optional<platform::NSData>) { replied = true; });
  provider->handleAppMessage({9}, nullptr);
  int sleeps = 0;
  provider->sleepWithCompletionHandler([&] { ++sleeps; });
  provider->wake();
  EXPECT_FALSE(replied);
  EXPECT_EQ(sleeps, 1);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(provider->udpFD.load(), -1);
}

}  // namespace
