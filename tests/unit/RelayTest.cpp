#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Eventually.h"
#include "ProviderFixture.h"
#if TUNNEL_TEST_SEND_HOOK
#include "SendHook.h"
#endif
#if TUNNEL_TEST_SOCKET_HOOK
#include "SocketHook.h"
#endif

namespace {

using platform::NSData;
using testing_support::Companion;
using testing_support::descriptorIsOpen;
using testing_support::eventually;
using testing_support::optionsFor;
using testing_support::ProviderTest;
using testing_support::StartResult;
using namespace std::chrono_literals;

int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/dev/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

NSData bytes(std::size_t length, std::uint8_t first = 0) {
  NSData data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(first + i);
  return data;
}

class RelayTest : public ProviderTest {
 protected:
  void startRelay(std::int64_t mtu = 1400) {
    auto result = start(optionsFor(companion.port(), mtu));
    ASSERT_EQ(result->callCount(), 1);
    ASSERT_FALSE(result->error);
    relayFd = provider->udpFD.load();
    ASSERT_GE(relayFd, 0);
  }
  // udpFD is cleared before the close; both are awaited.
  void stopAndWaitForClose() {
    const int fd = provider->udpFD.load();
    stop(1);
    ASSERT_TRUE(eventually([&] { return provider->udpFD.load() == -1 && !descriptorIsOpen(fd); }));
  }
  void TearDown() override {
    if (provider && provider->hasReadSource()) stopAndWaitForClose();
  }

  Companion companion;
  int relayFd = -1;
};

TEST_F(RelayTest, SuccessfulStartLogsInOrderAndCompletesAfterForwardingStarted) {
  StartResult result;
  provider->startTunnelWithOptions(optionsFor(companion.port()), result.handler());
  log.clear();
  // At completion time the source must already be stored and the first read armed.
  bool sourceAtCompletion = false;
  std::size_t readsAtCompletion = 0;
  std::vector<std::string> messagesAtCompletion;
  auto handler = result.handler();
  host->dropContinuations();
  provider->startTunnelWithOptions(optionsFor(companion.port()), [&](platform::NSErrorRef e) {
    sourceAtCompletion = provider->hasReadSource();
    readsAtCompletion = host->flow().outstandingReads();
    messagesAtCompletion = log.messages();
    handler(std::move(e));
  });
  log.clear();
  host->answerSettings();

  ASSERT_EQ(result.callCount(), 1);
  EXPECT_FALSE(result.error);
  const std::string port = std::to_string(companion.port());
  EXPECT_EQ(
      messagesAtCompletion,
      (std::vector<std::string>{
          "[startTunnel] tunnel settings applied, creating POSIX UDP socket to 127.0.0.1:" + port,
          "[startTunnel] POSIX UDP socket connected to 127.0.0.1:" + port,
          "[startForwarding] forwarding started"}));
  EXPECT_TRUE(sourceAtCompletion);
  EXPECT_EQ(readsAtCompletion, 1u);
  EXPECT_EQ(host->flow().readRequests(), 1u);
  const int fd = provider->udpFD.load();
  EXPECT_EQ(provider->currentReadSource()->descriptor(), fd);

  // The socket is connected to the companion's port on loopback.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(ntohs(peer.sin_port), companion.port());
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
  // Blocking: a full socket buffer makes send wait instead of failing packet by packet.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// 0 is a descriptor like any other: a relay socket that gets it relays both
// ways and is closed by the stop.
TEST_F(RelayTest, RelaySocketOnDescriptorZero) {
  ASSERT_EQ(platform::dispatch::start(), 0);  // the engine's own descriptors first
  platform::UniqueFd input(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(input);
  ASSERT_EQ(::close(0), 0);
  startRelay();
  EXPECT_EQ(relayFd, 0);
  if (relayFd == 0) {
    companion.sendTo(0, bytes(5, 1));
    EXPECT_TRUE(host->flow().waitForWritten(1));
    EXPECT_TRUE(host->flow().deliver({bytes(6, 2)}));
    EXPECT_EQ(companion.receive(), bytes(6, 2));
    EXPECT_EQ(host->flow().outstandingReads(), 1u);
    stop(1);
    EXPECT_TRUE(eventually([&] { return !descriptorIsOpen(0); }));
    EXPECT_EQ(provider->udpFD.load(), -1);
  }
  ASSERT_EQ(::dup2(input.get(), 0), 0);
  const auto written = host->flow().written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].packet, bytes(5, 1));
}

TEST_F(RelayTest, SocketFailureCarriesOneSystemTextInMessageAndError) {
  StartResult result;
  provider->startTunnelWithOptions(optionsFor(companion.port()), result.handler());
  log.clear();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<platform::UniqueFd> filler;
  {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptorCount() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      platform::UniqueFd fd(::dup(0));
      if (!fd) break;
      filler.push_back(std::move(fd));
    }
    host->answerSettings();
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  ASSERT_EQ(result.callCount(), 1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain(), "PacketTunnel");
  EXPECT_EQ(result.error->code(), 2);
  EXPECT_EQ(result.error->userInfo().count(), 1u);
  EXPECT_EQ(result.error->localizedDescription(), "socket() failed: Too many open files");
  EXPECT_EQ(log.messages().back(), "[startTunnel] socket() failed: Too many open files");
  EXPECT_EQ(provider->udpFD.load(), -1);
  EXPECT_FALSE(provider->hasReadSource());
}

// A connect() the system refuses: the thread that answers the settings has a
// network namespace of its own, in which loopback is down, for as long as it lives.
TEST_F(RelayTest, FailedConnectLogsThenClosesThenCompletes) {
  StartResult result;
  std::vector<std::string> messagesAtCompletion;
  bool openAtCompletion = true;
  // The socket takes the lowest free number.
  const int expectedFd = ::dup(0);
  ASSERT_GE(expectedFd, 0);
  ::close(expectedFd);
  auto handler = result.handler();
  provider->startTunnelWithOptions(optionsFor(companion.port()), [&](platform::NSErrorRef e) {
    messagesAtCompletion = log.messages();
    openAtCompletion = descriptorIsOpen(expectedFd);
    handler(std::move(e));
  });
  log.clear();
  int unshareError = 0;
  std::thread answer([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      unshareError = errno;
      return;
    }
    host->answerSettings();
  });
  answer.join();
  if (unshareError != 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "unshare: " << std::strerror(unshareError);
    GTEST_SKIP() << "needs root for a network namespace";
  }
  ASSERT_EQ(result.callCount(), 1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), 3);
  EXPECT_EQ(result.error->localizedDescription(), "connect() failed: Network is unreachable");
  const std::string port = std::to_string(companion.port());
  EXPECT_EQ(
      messagesAtCompletion,
      (std::vector<std::string>{
          "[startTunnel] tunnel settings applied, creating POSIX UDP socket to 127.0.0.1:" + port,
          "[startTunnel] connect() failed: Network is unreachable"}));
  EXPECT_FALSE(openAtCompletion) << "descriptor " << expectedFd << " still open at completion";
  EXPECT_EQ(log.messages(), messagesAtCompletion);
  EXPECT_EQ(provider->udpFD.load(), -1);
  EXPECT_FALSE(provider->hasReadSource());
}

TEST_F(RelayTest, PortOutsideTheSixteenBitRangeFailsLikeAFailedConnect) {
  for (std::int64_t port :
       {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{65536 + 777}, INT64_MAX}) {
    SCOPED_TRACE(port);
    const int before = openDescriptorCount();
    log.clear();
    StartResult result;
    provider->startTunnelWithOptions(optionsFor(port), result.handler());
    host->answerSettings();
    ASSERT_EQ(result.callCount(), 1);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), 3);
    EXPECT_EQ(result.error->userInfo().count(), 1u);
    EXPECT_EQ(result.error->localizedDescription(), "connect() failed: Invalid argument");
    EXPECT_EQ(log.messages().back(), "[startTunnel] connect() failed: Invalid argument");
    EXPECT_EQ(openDescriptorCount(), before) << "the new socket was not closed";
    EXPECT_EQ(provider->udpFD.load(), -1);
    EXPECT_FALSE(provider->hasReadSource());
    EXPECT_EQ(host->flow().readRequests(), 0u);
  }
}

TEST_F(RelayTest, DatagramsBecomeIPv6PacketsCutToMtuPlusForty) {
  const std::int64_t mtu = 100;
  startRelay(mtu);
  struct Case {
    std::size_t sent;
    std::size_t expected;  // 0: nothing reaches the tunnel
  };
  const Case cases[] = {{0, 0}, {1, 1}, {140, 140}, {141, 140}, {3, 3}};
  std::size_t expectedWrites = 0;
  std::vector<NSData> expectedPackets;
  for (const Case& c : cases) {
    const NSData datagram = bytes(c.sent, static_cast<std::uint8_t>(c.sent));
    companion.sendTo(relayFd, datagram);
    if (c.expected > 0) {
      ++expectedWrites;
      expectedPackets.emplace_back(datagram.begin(),
                                   datagram.begin() + static_cast<std::ptrdiff_t>(c.expected));
    }
  }
  ASSERT_TRUE(host->flow().waitForWritten(expectedWrites));
  std::this_thread::sleep_for(50ms);
  const auto written = host->flow().written();
  ASSERT_EQ(written.size(), expectedWrites);
  EXPECT_EQ(host->flow().writeCalls(), expectedWrites);
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].packet, expectedPackets[i]) << "packet " << i;
    EXPECT_EQ(written[i].protocol, platform::NSNumber::fromInt64(platform::kPacketProtocolIPv6));
  }
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("[UDP->TUN]"), std::string::npos) << m;
}

TEST_F(RelayTest, HugeMtuRelaysTheLargestDatagramWhole) {
  startRelay(INT64_MAX);
  const NSData datagram = bytes(65507);
  companion.sendTo(relayFd, datagram);
  ASSERT_TRUE(host->flow().waitForWritten(1));
  EXPECT_EQ(host->flow().written()[0].packet, datagram);
}

#if TUNNEL_TEST_SOCKET_HOOK
int bufferSize(int fd, int option) {
  int size = -1;
  socklen_t length = sizeof size;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &size, &length), 0);
  return size;
}

// With buffers as small as macOS gives a UDP socket (9,216 bytes), a datagram of a larger MTU
// would not fit: the relay socket gets room for one of mtu + 40, up to the largest datagram, and
// keeps what it has when that is enough.
TEST_F(RelayTest, TheRelaySocketHasRoomForOneDatagramOfMtuPlusForty) {
  struct Disarm {
    ~Disarm() { socket_hook::smallBuffers(0); }
  } disarm;
  socket_hook::smallBuffers(4608);
  const platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
  const int small = bufferSize(probe.get(), SO_SNDBUF);
  ASSERT_GT(small, 0);
  ASSERT_EQ(bufferSize(probe.get(), SO_RCVBUF), small);
  struct Case {
    std::int64_t mtu;
    std::int64_t room;  // 0: the buffers stay as they were made
  };
  const Case cases[] = {{small - 40, 0}, {small, small + 40}, {16000, 16040}, {INT64_MAX, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    startRelay(c.mtu);
    for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
      const int size = bufferSize(relayFd, option);
      if (c.room == 0) {
        EXPECT_EQ(size, small) << option;
      } else {
        EXPECT_GE(size, c.room) << option;
      }
    }
    stopAndWaitForClose();
  }
}
#endif

TEST_F(RelayTest, MtuBelowMinusFortyRelaysNothingAndDoesNotSpin) {
  for (std::int64_t mtu : {std::int64_t{-40}, std::int64_t{-41}, INT64_MIN}) {
    SCOPED_TRACE(mtu);
    startRelay(mtu);
    companion.sendTo(relayFd, bytes(20));
    companion.sendTo(relayFd, bytes(1));
    // Each datagram is consumed by a zero-length receive.
    ASSERT_TRUE(eventually([&] {
      int queued = -1;
      return ::ioctl(relayFd, FIONREAD, &queued) == 0 && queued == 0;
    }));
    EXPECT_TRUE(host->flow().written().empty());
    stopAndWaitForClose();
  }
}

// A source whose socket is no longer the relay socket takes what arrives and
// drops it; left queued, the datagram would be reported again at once, for ever.
TEST_F(RelayTest, EventWithoutARelaySocketTakesTheDatagramAndWritesNothing) {
  startRelay();
  provider->udpFD.store(-1);
  companion.sendTo(relayFd, bytes(20));
  ASSERT_TRUE(eventually([&] {
    int queued = -1;
    return ::ioctl(relayFd, FIONREAD, &queued) == 0 && queued == 0;
  }));
  EXPECT_TRUE(host->flow().written().empty());
  provider->udpFD.store(relayFd);
}

TEST_F(RelayTest, DatagramFromAnotherLocalPortIsNotRelayed) {
  startRelay();
  Companion stranger;
  stranger.sendTo(relayFd, bytes(10));
  companion.sendTo(relayFd, bytes(5));
  ASSERT_TRUE(host->flow().waitForWritten(1));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(host->flow().written().size(), 1u);
  EXPECT_EQ(host->flow().written()[0].packet, bytes(5));
}

TEST_F(RelayTest, BatchesAreSentPacketByPacketThenTheNextReadIsArmed) {
  startRelay();
  auto& flow = host->flow();

  ASSERT_TRUE(flow.deliver({}));
  EXPECT_EQ(flow.outstandingReads(), 1u);
  EXPECT_EQ(flow.readRequests(), 2u);

  ASSERT_TRUE(flow.deliver({NSData{}}));
  EXPECT_EQ(companion.receive(), NSData{});
  EXPECT_EQ(flow.readRequests(), 3u);

  // Protocol labels are never consulted, even when the list is short.
  ASSERT_TRUE(flow.deliver({bytes(3, 1), bytes(1400, 2), bytes(1, 3)},
                           {platform::NSNumber::fromInt64(platform::kPacketProtocolIPv4)}));
  EXPECT_EQ(companion.receive(), bytes(3, 1));
  EXPECT_EQ(companion.receive(), bytes(1400, 2));
  EXPECT_EQ(companion.receive(), bytes(1, 3));
  EXPECT_EQ(flow.outstandingReads(), 1u);
  EXPECT_EQ(flow.readRequests(), 4u);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("[TUN->UDP]"), std::string::npos) << m;
}

TEST_F(RelayTest, FailedSendsAreLoggedPerPacketAndTheLoopGoesOn) {
  startRelay();
  log.clear();
  // Longer than any UDP datagram: each send fails on its own.
  ASSERT_TRUE(host->flow().deliver({bytes(70000), bytes(70001), bytes(70002)}));
  EXPECT_EQ(log.messages(), std::vector<std::string>(3, "[TUN->UDP] send error: Message too long"));
  EXPECT_EQ(host->flow().outstandingReads(), 1u);
  ASSERT_TRUE(host->flow().deliver({bytes(4)}));
  EXPECT_EQ(companion.receive(), bytes(4));
}

TEST_F(RelayTest, StopEndsBothDirectionsAtTheOutstandingRead) {
  startRelay();
  stopAndWaitForClose();
  EXPECT_EQ(host->flow().outstandingReads(), 1u);
  log.clear();
  ASSERT_TRUE(host->flow().deliver({bytes(8)}));
  EXPECT_EQ(host->flow().outstandingReads(), 0u);
  EXPECT_EQ(host->flow().readRequests(), 1u);
  EXPECT_FALSE(companion.receive(100ms));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(RelayTest, ReleasedProviderDoesNothingAndLeaksNoSocket) {
  startRelay();
  std::weak_ptr<tunnel::PacketTunnelProvider> weak = provider;
  provider.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(host->flow().deliver({bytes(8)}));
  EXPECT_EQ(host->flow().outstandingReads(), 0u);
  EXPECT_FALSE(companion.receive(100ms));
  // Nothing can reach the socket any more, so it is closed rather than leaked.
  EXPECT_TRUE(eventually([&] { return !descriptorIsOpen(relayFd); }));
  EXPECT_TRUE(host->flow().written().empty());
  EXPECT_TRUE(log.messages().size() > 0);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("[stopTunnel]"), std::string::npos);
}

TEST_F(RelayTest, CompanionNotListeningLogsRefusalsThenRecoversByItself) {
  std::uint16_t port = 0;
  {
    Companion placeholder;
    port = placeholder.port();
  }
  auto result = start(optionsFor(port));
  ASSERT_FALSE(result->error);
  relayFd = provider->udpFD.load();
  ASSERT_TRUE(host->flow().deliver({bytes(10)}));
  ASSERT_TRUE(eventually([&] { return logged("[UDP->TUN] recv error: Connection refused"); }));

  Companion late(port);
  ASSERT_EQ(late.port(), port);
  ASSERT_TRUE(host->flow().deliver({bytes(11)}));
  EXPECT_EQ(late.receive(), bytes(11));
  late.sendTo(relayFd, bytes(12));
  ASSERT_TRUE(host->flow().waitForWritten(1));
  EXPECT_EQ(host->flow().written()[0].packet, bytes(12));
}

TEST_F(RelayTest, SecondStartRetiresTheEarlierSocketAndKeepsOneReadLoop) {
  startRelay();
  const int firstFd = relayFd;
  auto result = start(optionsFor(companion.port()));
  ASSERT_FALSE(result->error);
  const int secondFd = provider->udpFD.load();
  ASSERT_NE(secondFd, firstFd);
  ASSERT_TRUE(eventually([&] { return !descriptorIsOpen(firstFd); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(provider->udpFD.load(), secondFd)
      << "the earlier cancel handler cleared the new socket";
  EXPECT_TRUE(descriptorIsOpen(secondFd));

  // The earlier loop's read hands its batch over but does not re-arm.
  auto& flow = host->flow();
  ASSERT_EQ(flow.outstandingReads(), 2u);
  ASSERT_TRUE(flow.deliver({bytes(6, 1)}));
  EXPECT_EQ(companion.receive(), bytes(6, 1));
  EXPECT_EQ(flow.outstandingReads(), 1u);
  ASSERT_TRUE(flow.deliver({bytes(6, 2)}));
  EXPECT_EQ(companion.receive(), bytes(6, 2));
  EXPECT_EQ(flow.outstandingReads(), 1u);

  companion.sendTo(secondFd, bytes(7));
  ASSERT_TRUE(flow.waitForWritten(1));
  EXPECT_EQ(flow.written()[0].packet, bytes(7));
}

TEST_F(RelayTest, StopRacingTheSettingsContinuationEndsInOneOrder) {
  // The dispatch engine's own descriptors are made on first use; count after them.
  platform::dispatch::globalQueue(platform::dispatch::QoS::Default).async([] {});
  const int before = openDescriptorCount();
  for (int round = 0; round < 200; ++round) {
    auto result = std::make_shared<StartResult>();
    provider->startTunnelWithOptions(optionsFor(companion.port()), result->handler());
    std::thread answer([&] { host->answerSettings(); });
    stop(1);
    answer.join();
    ASSERT_EQ(result->callCount(), 1);
    if (provider->hasReadSource()) {
      // The stop came first: forwarding runs until the next stop.
      stopAndWaitForClose();
    } else {
      ASSERT_TRUE(eventually([&] { return provider->udpFD.load() == -1; }));
    }
    // Drain this round's read loop.
    while (host->flow().deliver({})) {
    }
  }
  // The last round's socket is closed just after udpFD is cleared.
  EXPECT_TRUE(eventually([&] { return openDescriptorCount() == before; }))
      << openDescriptorCount() << " open, " << before << " before";
}

#if TUNNEL_TEST_SEND_HOOK
// A send is held after it has read udpFD: the stop's close must wait for it.
// Had the number been freed meanwhile, another file could take it and the
// held send would reach that file instead.
TEST_F(RelayTest, SendNeverReachesAFileThatTookOverTheClosedNumber) {
  startRelay();
  send_hook::holdBeforeSend(relayFd);
  std::thread completion([&] { host->flow().deliver({bytes(32)}); });
  const bool held = send_hook::waitUntilHeld();
  if (held) stop(1);
  // A close that does not wait comes within milliseconds; one that does never comes here.
  const bool closedDuringSend = held && eventually([&] { return !descriptorIsOpen(relayFd); }, 1s);
  platform::UniqueFd intruder;
  platform::UniqueFd intruderPeer;
  if (closedDuringSend) {
    // Another file on the freed number, as the process's next open would give it.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      intruder.reset(fds[0]);
      intruderPeer.reset(fds[1]);
      if (intruderPeer.get() == relayFd) std::swap(intruder, intruderPeer);
      if (intruder.get() != relayFd)
        intruder.reset(::fcntl(intruder.get(), F_DUPFD_CLOEXEC, relayFd));
    }
  }
  send_hook::release();
  completion.join();
  ASSERT_TRUE(held) << "the batch never reached send";

  EXPECT_FALSE(closedDuringSend) << "the socket was closed while a send on it was under way";
  if (closedDuringSend) {
    ASSERT_EQ(intruder.get(), relayFd);
    char buffer[64];
    EXPECT_EQ(::recv(intruderPeer.get(), buffer, sizeof buffer, MSG_DONTWAIT), -1)
        << "the held send reached the file that took over its number";
  } else {
    EXPECT_EQ(companion.receive(), bytes(32));
  }
  intruder.reset();
  EXPECT_TRUE(
      eventually([&] { return provider->udpFD.load() == -1 && !descriptorIsOpen(relayFd); }));
}
#endif

// This process's sockets whose local port is `port`.
int socketsAtPort(int port) {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
      ++count;
    }
  }
  return count;
}

// With the ephemeral range narrowed to the companion's free port, the kernel
// would give the relay 127.0.0.1:PORT, connected to itself. In a network
// namespace of the answering thread's own (the range is per namespace).
TEST_F(RelayTest, TheRelayIsNeverItsOwnCompanion) {
  constexpr int kPort = 40000;
  const struct Row {
    const char* range;
    bool starts;
  } rows[] = {
      {"40000 40000", false},
      {"40000 40001", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    const int before = openDescriptorCount();
    StartResult result;
    provider->startTunnelWithOptions(optionsFor(kPort), result.handler());
    log.clear();
    std::string setupError;
    std::thread answer([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        setupError = std::string("unshare: ") + std::strerror(errno);
        return;
      }
      platform::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ifreq loopback{};
      std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
      loopback.ifr_flags = IFF_UP;
      platform::UniqueFd range(
          ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC));
      if (::ioctl(control.get(), SIOCSIFFLAGS, &loopback) != 0 || !range ||
          ::write(range.get(), row.range, std::strlen(row.range)) < 0) {
        setupError = std::string("namespace setup: ") + std::strerror(errno);
        return;
      }
      host->answerSettings();
    });
    answer.join();
    if (!setupError.empty()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << setupError;
      GTEST_SKIP() << "needs root for a network namespace: " << setupError;
    }
    ASSERT_EQ(result.callCount(), 1);
    const std::string port = std::to_string(kPort);
    if (row.starts) {
      ASSERT_FALSE(result.error) << result.error->localizedDescription();
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ASSERT_EQ(::getsockname(provider->udpFD.load(), reinterpret_cast<sockaddr*>(&local), &length),
                0);
      EXPECT_EQ(ntohs(local.sin_port), kPort + 1);
      EXPECT_EQ(socketsAtPort(kPort), 0) << "a socket set aside was left open";
      stopAndWaitForClose();
      continue;
    }
    ASSERT_TRUE(result.error) << "the relay connected to itself";
    EXPECT_EQ(result.error->code(), 3);
    EXPECT_EQ(result.error->localizedDescription(),
              "connect() failed: Resource temporarily unavailable");
    EXPECT_EQ(
        log.messages(),
        (std::vector<std::string>{
            "[startTunnel] tunnel settings applied, creating POSIX UDP socket to 127.0.0.1:" + port,
            "[startTunnel] POSIX UDP socket connected to itself at 127.0.0.1:" + port +
                "; making another",
            "[startTunnel] connect() failed: Resource temporarily unavailable"}));
    EXPECT_EQ(openDescriptorCount(), before) << "a socket was left open";
    EXPECT_EQ(socketsAtPort(kPort), 0);
    EXPECT_EQ(provider->udpFD.load(), -1);
    EXPECT_FALSE(provider->hasReadSource());
  }
}

}  // namespace

namespace {

// With a relay source port the socket is bound to 127.0.0.1 at it before it
// connects: the companion sees every datagram come from that port.
class BoundRelayTest : public RelayTest {
 protected:
  BoundRelayTest() {
    provider = std::make_shared<tunnel::PacketTunnelProvider>(relayPort);
    provider->attachHost(host);
  }
  static std::uint16_t freePort() {
    Companion probe;
    return probe.port();
  }
  // Starts; the log holds what the settings continuation wrote.
  std::shared_ptr<StartResult> startLogged(std::int64_t port) {
    auto result = std::make_shared<StartResult>();
    provider->startTunnelWithOptions(optionsFor(port), result->handler());
    log.clear();
    host->answerSettings();
    return result;
  }
  const std::uint16_t relayPort = freePort();
};

TEST_F(BoundRelayTest, TheRelaySendsFromItsSourcePortAndSaysSo) {
  auto result = startLogged(companion.port());
  ASSERT_EQ(result->callCount(), 1);
  ASSERT_FALSE(result->error);
  const std::string port = std::to_string(companion.port());
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "[startTunnel] tunnel settings applied, creating POSIX UDP socket to 127.0.0.1:" + port,
          "[startTunnel] POSIX UDP socket bound to 127.0.0.1:" + std::to_string(relayPort),
          "[startTunnel] POSIX UDP socket connected to 127.0.0.1:" + port,
          "[startForwarding] forwarding started"}));
  ASSERT_TRUE(host->flow().deliver({bytes(4, 1)}));
  sockaddr_in from{};
  socklen_t length = sizeof from;
  std::uint8_t buffer[16];
  pollfd ready{companion.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  ASSERT_EQ(::recvfrom(companion.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                       &length),
            4);
  EXPECT_EQ(ntohs(from.sin_port), relayPort);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
}

// A port that someone else holds is not waited for: the start fails at once,
// with the bind's error, and leaves nothing open.
TEST_F(BoundRelayTest, APortHeldByAnotherSocketFailsTheStartWithTheBindError) {
  for (const char* holderAddress : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(holderAddress);
    platform::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(relayPort);
    ::inet_pton(AF_INET, holderAddress, &at.sin_addr);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const int before = openDescriptorCount();
    auto result = startLogged(companion.port());
    ASSERT_EQ(result->callCount(), 1);
    ASSERT_TRUE(result->error);
    const std::string what =
        "bind() to 127.0.0.1:" + std::to_string(relayPort) + " failed: Address already in use";
    EXPECT_EQ(result->error->domain(), "PacketTunnel");
    EXPECT_EQ(result->error->code(), 4);
    EXPECT_EQ(result->error->userInfo().count(), 1u);
    EXPECT_EQ(result->error->localizedDescription(), what);
    EXPECT_EQ(log.messages().back(), "[startTunnel] " + what);
    EXPECT_EQ(openDescriptorCount(), before) << "the new socket was not closed";
    EXPECT_EQ(provider->udpFD.load(), -1);
    EXPECT_FALSE(provider->hasReadSource());
  }
  // Once the port is free again the relay takes it.
  startRelay();
}

// A source port equal to a free companion port connects the socket to itself:
// another try could only find the same port, so the start fails at once.
TEST_F(BoundRelayTest, ASourcePortThatIsTheCompanionsFailsWithoutRetrying) {
  const std::uint16_t port = freePort();
  provider = std::make_shared<tunnel::PacketTunnelProvider>(port);
  provider->attachHost(host);
  const int before = openDescriptorCount();
  auto result = startLogged(port);
  ASSERT_EQ(result->callCount(), 1);
  ASSERT_TRUE(result->error);
  EXPECT_EQ(result->error->code(), 3);
  EXPECT_EQ(result->error->localizedDescription(), "connect() failed: Address already in use");
  const std::string text = std::to_string(port);
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "[startTunnel] tunnel settings applied, creating POSIX UDP socket to 127.0.0.1:" + text,
          "[startTunnel] connect() failed: Address already in use"}));
  EXPECT_EQ(openDescriptorCount(), before);
  // The failed socket gave the port back: a start to a real companion takes it at once.
  auto next = start(optionsFor(companion.port()));
  ASSERT_EQ(next->callCount(), 1);
  EXPECT_FALSE(next->error);
  stopAndWaitForClose();
}

}  // namespace
