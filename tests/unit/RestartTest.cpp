// Restarts and overlapping starts, driven step by step: the scripted host and
// the close hook hold provider threads at known points, so each interleaving
// is the same on every run. Each runs with the relay socket unbound and bound
// to a fixed source port, which every start must take again from the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "CloseHook.h"
#include "ProviderFixture.h"
#include "RecvHook.h"

namespace {

using platform::NSData;
using testing_support::Companion;
using testing_support::eventually;
using testing_support::optionsFor;
using testing_support::ProviderTest;
using testing_support::StartResult;
using namespace std::chrono_literals;

NSData bytes(std::size_t length, std::uint8_t first) {
  NSData data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(first + i);
  return data;
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort() {
  Companion probe;
  return probe.port();
}

class RestartTest : public ProviderTest, public testing::WithParamInterface<bool> {
 protected:
  RestartTest() {
    close_hook::resetCounts();
    if (bound()) {
      provider = std::make_shared<tunnel::PacketTunnelProvider>(relayPort);
      provider->attachHost(host);
    }
  }
  static bool bound() { return GetParam(); }

  void TearDown() override {
    recv_hook::release();
    close_hook::release();
    host->packetFlowGate().release();
    stopAndDrain();
  }

  // Stops, waits for the socket to close and ends every read loop.
  void stopAndDrain() {
    const int fd = provider->udpFD.load();
    const int closedBefore = close_hook::timesClosed(fd);
    stop(1);
    EXPECT_TRUE(eventually([&] { return provider->udpFD.load() == -1; }));
    // udpFD is cleared just before the close; a later round must not count it.
    if (fd >= 0) {
      EXPECT_TRUE(eventually([&] { return close_hook::timesClosed(fd) > closedBefore; }));
    }
    while (host->flow().deliver({})) {
    }
  }

  // Starts and answers the settings on this thread; returns the new socket.
  int startNow() {
    auto result = start(optionsFor(companion.port()));
    EXPECT_EQ(result->callCount(), 1);
    EXPECT_FALSE(result->error) << result->error->localizedDescription();
    const int fd = provider->udpFD.load();
    if (bound() && fd >= 0) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
      EXPECT_EQ(ntohs(local.sin_port), relayPort);
      EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    }
    return fd;
  }

  // What every sequence must end in: one source on the socket in udpFD, one
  // read loop, every earlier socket closed exactly once, and both directions
  // relaying.
  void expectSettledOn(int current, const std::vector<int>& earlier) {
    ASSERT_GE(current, 0);
    EXPECT_EQ(provider->udpFD.load(), current);
    auto source = provider->currentReadSource();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->descriptor(), current);
    EXPECT_FALSE(source->isCancelled());
    for (int fd : earlier) {
      // The current socket may carry an earlier number; that number was closed once, before.
      EXPECT_TRUE(eventually([&] { return close_hook::timesClosed(fd) >= 1; })) << fd;
      EXPECT_EQ(close_hook::timesClosed(fd), 1) << fd;
    }
    EXPECT_EQ(close_hook::timesClosed(current), reusesNumber(current, earlier) ? 1 : 0);

    // Reads armed by earlier loops hand over their batch and end.
    auto& flow = host->flow();
    for (int i = 0; i < 8 && flow.outstandingReads() > 1; ++i) ASSERT_TRUE(flow.deliver({}));
    EXPECT_EQ(flow.outstandingReads(), 1u);
    for (std::uint8_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(flow.deliver({bytes(5, i)}));
      EXPECT_EQ(companion.receive(), bytes(5, i));
      EXPECT_EQ(flow.outstandingReads(), 1u) << "batch " << int{i};
    }
    const std::size_t before = flow.written().size();
    companion.sendTo(current, bytes(7, 9));
    ASSERT_TRUE(flow.waitForWritten(before + 1));
    EXPECT_EQ(flow.written().back().packet, bytes(7, 9));
  }

  static bool reusesNumber(int current, const std::vector<int>& earlier) {
    return std::find(earlier.begin(), earlier.end(), current) != earlier.end();
  }

  Companion companion;
  const std::uint16_t relayPort = freeLoopbackPort();
};

INSTANTIATE_TEST_SUITE_P(, RestartTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "BoundSourcePort" : "Unbound";
                         });

// The old socket's close is held after the descriptor is released, so the
// new start's socket() takes the very same number before the old cancel
// handler has finished.
TEST_P(RestartTest, StartRightAfterStopKeepsItsSocket) {
  for (const bool holdOldClose : {false, true}) {
    SCOPED_TRACE(holdOldClose ? "old close held" : "old close not held");
    close_hook::resetCounts();
    const int first = startNow();
    if (holdOldClose) close_hook::holdAfterClose(first);
    stop(1);
    if (holdOldClose) {
      ASSERT_TRUE(close_hook::waitUntilHeld());
    }
    const int second = startNow();
    if (holdOldClose) {
      ASSERT_EQ(second, first) << "the scenario needs the freed number taken again";
      close_hook::release();
    }
    expectSettledOn(second, {first});
    EXPECT_EQ(provider->udpFD.load(), second);
    stopAndDrain();
  }
}

// A packet-read completion of the first start is held just before it arms its
// next read, while a second start begins its own loop.
TEST_P(RestartTest, ReadLoopOfAnEarlierStartEndsAfterARestart) {
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "restart after a stop" : "restart without a stop");
    close_hook::resetCounts();
    const int first = startNow();
    host->packetFlowGate().arm();
    std::thread completion([&] { host->flow().deliver({bytes(4, 1)}); });
    ASSERT_TRUE(host->packetFlowGate().waitUntilHeld());
    EXPECT_EQ(companion.receive(), bytes(4, 1));
    if (stopFirst) {
      stop(1);
      ASSERT_TRUE(eventually([&] { return provider->udpFD.load() == -1; }));
    }
    const int second = startNow();
    host->packetFlowGate().release();
    completion.join();
    expectSettledOn(second, {first});
    stopAndDrain();
  }
}

// The earlier socket's handler is held after its readiness report and before
// its receive while a start without a stop resumes the new source and cancels
// the earlier one: the earlier socket stays open until that receive is done,
// and is closed once. Whether the engine's next leader sees the earlier
// source before or after its cancel varies, so a few rounds meet both.
TEST_P(RestartTest, RestartWithoutStopWaitsForTheEarlierSocketsRunningHandler) {
  int first = startNow();
  for (std::uint8_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(int{round});
    close_hook::resetCounts();
    recv_hook::holdBeforeRecv(first);
    companion.sendTo(first, bytes(3, round));
    ASSERT_TRUE(recv_hook::waitUntilHeld());
    const std::size_t written = host->flow().written().size();

    // Bound, the start itself waits for the earlier socket to give the port
    // back, so the handler is let go from another thread.
    std::atomic<bool> released{false};
    std::thread releaser;
    if (bound()) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        released = true;
        recv_hook::release();
      });
    }
    const int second = startNow();
    if (bound()) {
      releaser.join();
      EXPECT_TRUE(released) << "the start took the port while the earlier socket held it";
    } else {
      EXPECT_FALSE(eventually([&] { return close_hook::timesClosed(first) > 0; }, 200ms))
          << "the earlier socket was closed under its handler's receive";
      recv_hook::release();
    }
    EXPECT_TRUE(eventually([&] { return close_hook::timesClosed(first) > 0; }));
    std::this_thread::sleep_for(20ms);  // a second close would come now
    EXPECT_EQ(close_hook::timesClosed(first), 1);
    ASSERT_TRUE(host->flow().waitForWritten(written + 1)) << "the held receive failed";
    EXPECT_EQ(host->flow().written()[written].packet, bytes(3, round));
    expectSettledOn(second, {first});
    first = second;
  }
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("[UDP->TUN]"), std::string::npos) << m;
}

// Two starts whose settings continuations run at the same time.
TEST_P(RestartTest, OverlappingSettingsContinuationsEndOnOneSocket) {
  // The first continuation is held after its source is stored, when it asks
  // for the packet flow; the second runs whole meanwhile.
  {
    StartResult firstResult, secondResult;
    provider->startTunnelWithOptions(optionsFor(companion.port()), firstResult.handler());
    provider->startTunnelWithOptions(optionsFor(companion.port()), secondResult.handler());
    host->packetFlowGate().arm();
    std::thread firstContinuation([&] { host->answerSettings(); });
    ASSERT_TRUE(host->packetFlowGate().waitUntilHeld());
    const int first = provider->udpFD.load();
    ASSERT_TRUE(host->answerSettings());
    const int second = provider->udpFD.load();
    host->packetFlowGate().release();
    firstContinuation.join();
    ASSERT_NE(first, second);
    EXPECT_EQ(firstResult.callCount(), 1);
    EXPECT_EQ(secondResult.callCount(), 1);
    expectSettledOn(second, {first});
    stopAndDrain();
  }
  // Free-running: both continuations answered on two threads at once. Either
  // may finish last; the outcome must be that of one order or the other.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    close_hook::resetCounts();
    StartResult firstResult, secondResult;
    provider->startTunnelWithOptions(optionsFor(companion.port()), firstResult.handler());
    provider->startTunnelWithOptions(optionsFor(companion.port()), secondResult.handler());
    std::thread a([&] { host->answerSettings(); });
    std::thread b([&] { host->answerSettings(); });
    a.join();
    b.join();
    ASSERT_EQ(firstResult.callCount() + secondResult.callCount(), 2);
    // Neither start fails: with a source port, the one that finds it taken
    // retires the other's source once that is stored, and binds.
    EXPECT_FALSE(firstResult.error);
    EXPECT_FALSE(secondResult.error);
    auto source = provider->currentReadSource();
    ASSERT_TRUE(source);
    const int current = source->descriptor();
    // The other socket is the one the retired source watched; it is closed once.
    int other = -1;
    ASSERT_TRUE(eventually([&] {
      for (int fd = 0; fd < 1024; ++fd) {
        if (fd != current && close_hook::timesClosed(fd) > 0) other = fd;
      }
      return other >= 0;
    }));
    expectSettledOn(current, {other});
    stopAndDrain();
    while (companion.receive(0ms)) {
    }
  }
}

// Stops and starts back to back: each start finds the last socket still open
// or just closed by the cancel handler on a worker; none may fail or share.
TEST_P(RestartTest, RapidRestartsAllStart) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ASSERT_GE(startNow(), 0);
    stop(1);
  }
  ASSERT_GE(startNow(), 0);
  stopAndDrain();
  close_hook::resetCounts();
  const int last = startNow();
  expectSettledOn(last, {});
  stopAndDrain();
}

// Bound only: an earlier socket that keeps the port past the bounded wait
// (its handler held in a receive) fails the start with the bind's error; the
// next start, once that socket has closed, takes the port again.
class HeldSourcePortTest : public RestartTest {};
INSTANTIATE_TEST_SUITE_P(BoundSourcePort, HeldSourcePortTest, testing::Values(true));

TEST_P(HeldSourcePortTest, PastTheWaitTheStartFailsAndTheNextTakesThePort) {
  const int first = startNow();
  recv_hook::holdBeforeRecv(first);
  companion.sendTo(first, bytes(3, 1));
  ASSERT_TRUE(recv_hook::waitUntilHeld());
  log.clear();
  auto result = start(optionsFor(companion.port()));
  ASSERT_EQ(result->callCount(), 1);
  ASSERT_TRUE(result->error);
  const std::string what =
      "bind() to 127.0.0.1:" + std::to_string(relayPort) + " failed: Address already in use";
  EXPECT_EQ(result->error->code(), tunnel::TunnelError::bindFailed);
  EXPECT_EQ(result->error->localizedDescription(), what);
  EXPECT_EQ(log.messages().back(), "[startTunnel] " + what);
  recv_hook::release();
  EXPECT_TRUE(eventually([&] { return close_hook::timesClosed(first) == 1; }));
  const int second = startNow();
  expectSettledOn(second, {first});
  stopAndDrain();
}

}  // namespace
