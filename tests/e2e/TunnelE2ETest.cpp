// tunnel-host and tunnel-echo run for real, each test in a network namespace
// of its own, all traffic on its loopback and its TUN interface.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>

#include "Harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Process;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kStartTimeout = 15s;  // generous: sanitizer builds start slowly
constexpr auto kExitTimeout = 15s;
constexpr int kMtu = 1400;

class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = e2e::missingPrerequisite()) {
      if (e2e::mustNotSkip()) FAIL() << *missing << " (CI=true: this is a failure, not a skip)";
      GTEST_SKIP() << *missing;
    }
    ns_ = std::make_unique<e2e::NetNamespace>();
    ASSERT_TRUE(ns_->ok()) << "cannot create a network namespace";
    ASSERT_FALSE(dir_.path().empty());
  }

  // Processes first, namespace last. In a sanitizer build a report in any
  // log fails the test, also for a process the test did not wait for.
  void TearDown() override {
    for (const auto& process : processes_) expectNoSanitizerReport(*process);
    processes_.clear();
    ns_.reset();
  }

  static void expectNoSanitizerReport(const Process& process) {
    const std::string log = process.log();
    for (const char* marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                               "ERROR: LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(log.find(marker), std::string::npos) << log;
    }
  }

  Process& start(const std::string& logName, std::vector<std::string> argv) {
    processes_.push_back(
        std::make_unique<Process>(argv, ns_->fd(), dir_.path() + "/" + logName + ".log"));
    EXPECT_TRUE(processes_.back()->started()) << argv[0];
    return *processes_.back();
  }

  Process& startHost(std::vector<std::string> args) {
    args.insert(args.begin(), TUNNEL_HOST_BIN);
    return start("host", std::move(args));
  }

  Process& startTunnel(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--address",          "fd00::2", "--prefix-length",   "64", "--mtu",
        std::to_string(kMtu), "--port",  std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    Process& host = startHost(args);
    EXPECT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
    return host;
  }

  // tunnel-echo on a port it picks itself; returns that port.
  int startEcho(int port = 0) {
    Process& echo = start("echo", {TUNNEL_ECHO_BIN, "--port", std::to_string(port)});
    EXPECT_TRUE(echo.waitForLog("listening on", kStartTimeout)) << echo.log();
    std::smatch match;
    const std::string log = echo.log();
    if (!std::regex_search(log, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      return -1;
    return std::stoi(match[1]);
  }

  // A UDP socket on 127.0.0.1 inside the namespace, on a free port.
  platform::UniqueFd boundCompanionSocket(int& port) {
    auto socket = ns_->socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return socket;
  }

  e2e::CommandResult inNamespace(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = 20s) {
    return e2e::run(argv, timeout, ns_->fd());
  }

  // Pings fd00::1 through the tunnel until `count` replies came back or ten seconds passed.
  e2e::CommandResult ping(int count) {
    return inNamespace({"ping", "-6", "-n", "-c", std::to_string(count), "-i", "0.2", "-W", "1",
                        "-w", "10", "fd00::1"});
  }

  std::unique_ptr<e2e::NetNamespace> ns_;
  e2e::TempDir dir_;
  std::vector<std::unique_ptr<Process>> processes_;
};

std::string interfaceName(const Process& host) {
  std::smatch match;
  const std::string log = host.log();
  if (!std::regex_search(log, match, std::regex("tunnel-host: interface (\\S+) ready"))) return {};
  return match[1];
}

// Waits (bounded) for a datagram; its sender goes to `from` when given.
std::optional<Bytes> receive(int socket, std::chrono::milliseconds timeout,
                             sockaddr_storage* from = nullptr) {
  pollfd fd{socket, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Bytes buffer(70000);
  sockaddr_storage sender{};
  socklen_t length = sizeof sender;
  const ssize_t n = ::recvfrom(socket, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0) return std::nullopt;
  if (from) *from = sender;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void sendUdpIntoTunnel(int socket, std::uint16_t port, const std::string& payload) {
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "fd00::1", &peer.sin6_addr);
  ASSERT_EQ(::sendto(socket, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(payload.size()));
}

std::uint16_t load16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Skips what the kernel sends on its own (router solicitations, MLD reports)
// until the IPv6 UDP packet to `port` arrives.
std::optional<Bytes> receiveUdpPacketTo(int companion, std::uint16_t port,
                                        sockaddr_storage* from = nullptr) {
  const auto deadline = e2e::Clock::now() + 10s;
  while (e2e::Clock::now() < deadline) {
    auto datagram = receive(companion, 1s, from);
    if (datagram && datagram->size() >= 48 && ((*datagram)[0] >> 4) == 6 &&
        (*datagram)[6] == IPPROTO_UDP && load16(*datagram, 42) == port) {
      return datagram;
    }
  }
  return std::nullopt;
}

TEST_F(TunnelE2E, PingRoundTripThroughTunnelEcho) {
  const int port = startEcho();
  ASSERT_GT(port, 0);
  Process& host = startTunnel(port, {"--ifname", "e2etun"});
  ASSERT_EQ(interfaceName(host), "e2etun");

  const auto result = ping(3);
  EXPECT_EQ(result.status, 0) << result.output << host.log();
  EXPECT_NE(result.output.find("3 received"), std::string::npos) << result.output;

  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
  Process& echo = *processes_.front();
  echo.signal(SIGTERM);
  EXPECT_EQ(echo.waitExit(kExitTimeout), 0);
  EXPECT_NE(echo.log().find("3 echo requests answered"), std::string::npos) << echo.log();
}

TEST_F(TunnelE2E, InterfaceCarriesTheAddressRouteAndMtuAskedFor) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startHost({"--address", "fd00:1:2::5", "--prefix-length", "48", "--mtu", "1300",
                             "--port", std::to_string(port)});
  ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
  const std::string name = interfaceName(host);
  ASSERT_FALSE(name.empty()) << host.log();

  const auto address = e2e::run({"ip", "-n", ns_->name(), "-6", "addr", "show", "dev", name}, 10s);
  EXPECT_NE(address.output.find("inet6 fd00:1:2::5/48 scope global"), std::string::npos)
      << address.output;
  EXPECT_EQ(address.output.find("tentative"), std::string::npos) << address.output;

  const auto route = e2e::run({"ip", "-n", ns_->name(), "-6", "route", "show", "dev", name}, 10s);
  EXPECT_NE(route.output.find("fd00:1:2::/48"), std::string::npos) << route.output;

  const auto link = e2e::run({"ip", "-n", ns_->name(), "link", "show", "dev", name}, 10s);
  EXPECT_NE(link.output.find("mtu 1300"), std::string::npos) << link.output;
  EXPECT_TRUE(std::regex_search(link.output, std::regex("<[^>]*\\bUP\\b[^>]*>"))) << link.output;
}

TEST_F(TunnelE2E, PacketFromTheInterfaceArrivesAsOneDatagramWithExactlyItsBytes) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  const std::string payload = "one packet, one datagram";
  sendUdpIntoTunnel(sender.get(), 9999, payload);

  sockaddr_storage from{};
  const auto packet = receiveUdpPacketTo(companion.get(), 9999, &from);
  ASSERT_TRUE(packet) << host.log();
  const Bytes& p = *packet;
  EXPECT_EQ(p.size(), 40u + 8u + payload.size());
  EXPECT_EQ(load16(p, 4), p.size() - 40) << "IPv6 payload length";
  Bytes source(p.begin() + 8, p.begin() + 24), destination(p.begin() + 24, p.begin() + 40);
  Bytes fd002(16, 0), fd001(16, 0);
  fd002[0] = fd001[0] = 0xfd;
  fd002[15] = 2;
  fd001[15] = 1;
  EXPECT_EQ(source, fd002);
  EXPECT_EQ(destination, fd001);
  EXPECT_EQ(load16(p, 44), 8 + payload.size()) << "UDP length";
  EXPECT_EQ(std::string(p.begin() + 48, p.end()), payload);
  const auto& provider = reinterpret_cast<const sockaddr_in&>(from);
  EXPECT_EQ(provider.sin_family, AF_INET);
  EXPECT_EQ(ntohl(provider.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(TunnelE2E, DatagramsFromTheCompanionReachTheInterfaceWholeOrCutToMtuPlus40) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  const std::string name = interfaceName(host);

  // What the interface receives, seen before the IPv6 layer can drop a malformed packet.
  auto tap = ns_->socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  ASSERT_TRUE(tap);
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(tap.get(), SIOCGIFINDEX, &request), 0) << name;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = request.ifr_ifindex;
  ASSERT_EQ(::bind(tap.get(), reinterpret_cast<sockaddr*>(&link), sizeof link), 0);

  // The provider's address, learned from a packet it relays.
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  sendUdpIntoTunnel(sender.get(), 9999, "hello");
  sockaddr_storage provider{};
  ASSERT_TRUE(receiveUdpPacketTo(companion.get(), 9999, &provider)) << host.log();

  struct Case {
    std::size_t sent;
    std::size_t arrives;
  };
  const Case cases[] = {{1, 1}, {kMtu + 40, kMtu + 40}, {kMtu + 41, kMtu + 40}};
  for (const auto& c : cases) {
    // The version nibble makes the kernel take it as IPv6; a TUN interface
    // refuses a packet whose first nibble is neither 4 nor 6.
    Bytes datagram(c.sent);
    for (std::size_t i = 0; i < datagram.size(); ++i)
      datagram[i] = static_cast<std::uint8_t>(i * 7 + c.sent);
    datagram[0] = 0x60;
    ASSERT_EQ(::sendto(companion.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&provider), sizeof(sockaddr_in)),
              static_cast<ssize_t>(datagram.size()));

    std::optional<Bytes> seen;
    const auto deadline = e2e::Clock::now() + 5s;
    while (!seen && e2e::Clock::now() < deadline) {
      pollfd fd{tap.get(), POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      Bytes buffer(70000);
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(tap.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // Only what comes in from the tunnel, not what the namespace sends out.
      if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      buffer.resize(static_cast<std::size_t>(n));
      seen = std::move(buffer);
    }
    ASSERT_TRUE(seen) << "nothing arrived for a " << c.sent << "-byte datagram\n" << host.log();
    EXPECT_EQ(seen->size(), c.arrives) << c.sent << "-byte datagram";
    EXPECT_TRUE(std::equal(seen->begin(), seen->end(), datagram.begin()))
        << c.sent << "-byte datagram arrived with other bytes";
  }
}

TEST_F(TunnelE2E, TerminationSignalsStopTheTunnelAndExitZero) {
  const int port = startEcho();
  for (const int signal : {SIGTERM, SIGINT}) {
    Process& host = startTunnel(port);
    // Sleep and wake do not disturb the tunnel.
    host.signal(SIGUSR1);
    EXPECT_TRUE(host.waitForLog("tunnel-host: asleep", 5s)) << host.log();
    host.signal(SIGUSR2);
    EXPECT_TRUE(host.waitForLog("tunnel-host: woken", 5s)) << host.log();
    EXPECT_EQ(ping(1).status, 0) << host.log();

    host.signal(signal);
    EXPECT_EQ(host.waitExit(kExitTimeout), 0) << strsignal(signal) << "\n" << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find("[stopTunnel] reason=1"), std::string::npos) << log;
    EXPECT_NE(log.find("tunnel-host: stopped, relay socket closed"), std::string::npos) << log;
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

TEST_F(TunnelE2E, StartWithoutUsableOptionsFails) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--options", "{}"}, {"--mtu", "1400", "--port", "5000"}};
  for (const auto& args : cases) {
    Process& host = startHost(args);
    EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find("Missing options"), std::string::npos) << log;
    EXPECT_NE(log.find("tunnel-host: start failed: PacketTunnel"), std::string::npos) << log;
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

TEST_F(TunnelE2E, RelayReportsTheMissingCompanionAndRecoversWhenItStarts) {
  int port = 0;
  boundCompanionSocket(port);  // closed again at once: the port is free and nobody listens
  Process& host = startTunnel(port);
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  const std::string refused = "[UDP->TUN] recv error: Connection refused";
  const auto deadline = e2e::Clock::now() + 10s;
  while (host.log().find(refused) == std::string::npos && e2e::Clock::now() < deadline) {
    sendUdpIntoTunnel(sender.get(), 9999, "anyone there?");
    host.waitForLog(refused, 200ms);
  }
  ASSERT_NE(host.log().find(refused), std::string::npos) << host.log();

  ASSERT_EQ(startEcho(port), port);
  const auto result = ping(3);
  EXPECT_EQ(result.status, 0) << result.output << host.log();
}

TEST_F(TunnelE2E, SettingsTheKernelOrHostRefusesFailTheStart) {
  struct Case {
    const char* address;
    const char* prefixLength;
    const char* mtu;
  };
  const Case cases[] = {
      {"ff02::1", "64", "1400"},   // multicast: the kernel refuses the address
      {"10.0.0.1", "64", "1400"},  // not IPv6
      {"fd00::2", "129", "1400"},  // prefix length out of range
      {"fd00::2", "64", "10"},     // below the interface's minimum MTU
  };
  for (const auto& c : cases) {
    Process& host = startHost({"--address", c.address, "--prefix-length", c.prefixLength, "--mtu",
                               c.mtu, "--port", "5000"});
    EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
    EXPECT_NE(host.log().find("tunnel-host: start failed: TunnelHost"), std::string::npos)
        << c.address << "/" << c.prefixLength << " mtu " << c.mtu << "\n"
        << host.log();
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

}  // namespace

namespace {

// Option text ends up in the provider's log and in the host's own error
// lines; a line break inside it must never start a line of its own.
TEST_F(TunnelE2E, OptionTextCannotForgeALogLine) {
  Process& host = startHost({"--address", "fd00::2\nforged: start failed", "--prefix-length", "64",
                             "--mtu", "1400", "--port", "5000"});
  EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
  const std::string log = host.log();
  EXPECT_NE(log.find("tunnel-host: start failed: TunnelHost"), std::string::npos) << log;
  EXPECT_NE(log.find("fd00::2\\nforged"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
}

}  // namespace
