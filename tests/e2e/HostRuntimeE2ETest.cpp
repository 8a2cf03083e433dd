// tunnel-host while it runs: losing its interface, the packets it refuses to
// pass on, and the order of its own lines.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = e2e::Clock::now() + timeout;
  while (!condition()) {
    if (e2e::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The provider's relay address, learned from a packet it relays to the companion.
std::optional<sockaddr_in> providerAddress(int companion, const platform::UniqueFd& sender) {
  sendUdpIntoTunnel(sender.get(), 9999, "hello");
  sockaddr_storage from{};
  if (!receiveUdpPacketTo(companion, 9999, &from)) return std::nullopt;
  return reinterpret_cast<const sockaddr_in&>(from);
}

void sendTo(int socket, const sockaddr_in& to, const Bytes& datagram) {
  ASSERT_EQ(::sendto(socket, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
}

// What the interface receives from the tunnel, seen before any IP layer.
struct Arrival {
  std::uint16_t protocol;  // the link-layer protocol the kernel gave it
  Bytes bytes;
};

platform::UniqueFd tapOn(const NetNamespace& ns, const std::string& name) {
  auto tap = ns.socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (!tap || ::ioctl(tap.get(), SIOCGIFINDEX, &request) != 0) return {};
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = request.ifr_ifindex;
  if (::bind(tap.get(), reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) return {};
  return tap;
}

std::optional<Arrival> nextArrival(int tap, std::chrono::milliseconds timeout) {
  const auto deadline = e2e::Clock::now() + timeout;
  while (e2e::Clock::now() < deadline) {
    pollfd fd{tap, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    Bytes buffer(70000);
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(tap, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    // Only what the tunnel writes in: not what the namespace sends out, nor the
    // kernel's own multicast looped back to it (PACKET_LOOPBACK).
    if (n < 0 || from.sll_pkttype != PACKET_HOST) continue;
    buffer.resize(static_cast<std::size_t>(n));
    return Arrival{ntohs(from.sll_protocol), std::move(buffer)};
  }
  return std::nullopt;
}

// The host's refusal lines: "N packet(s) refused in the last T s (N1 cause1, N2 cause2)".
struct Refusals {
  std::size_t lines = 0;
  std::map<std::string, std::uint64_t> byCause;
};

Refusals refusalsIn(const std::string& log) {
  Refusals result;
  static const std::regex line(
      "tunnel-host: (\\d+) packets? refused in the last [0-9.]+ s \\(([^)\\n]*)\\)");
  static const std::regex entry("(\\d+) ([^,]+)(, |$)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    ++result.lines;
    std::uint64_t sum = 0;
    const std::string causes = (*it)[2];
    for (std::sregex_iterator p(causes.begin(), causes.end(), entry); p != end; ++p) {
      const std::uint64_t count = std::stoull((*p)[1]);
      result.byCause[(*p)[2]] += count;
      sum += count;
    }
    EXPECT_EQ(sum, std::stoull((*it)[1])) << "the causes do not add up: " << it->str();
  }
  return result;
}

TEST_F(TunnelE2E, LosingTheInterfaceStopsTheTunnelAndExitsOne) {
  struct Case {
    const char* what;
    bool companionSending;  // so writes meet the missing interface too, racing the reader
  };
  const Case cases[] = {{"quiet tunnel", false}, {"companion sending", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    auto companion = boundCompanionSocket(port);
    Process& host = startTunnel(port);
    const std::string name = interfaceName(host);
    ASSERT_FALSE(name.empty()) << host.log();

    std::atomic<bool> sending{c.companionSending};
    std::thread companionThread;
    if (c.companionSending) {
      auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
      const auto provider = providerAddress(companion.get(), sender);
      ASSERT_TRUE(provider) << host.log();
      companionThread = std::thread([&, to = *provider] {
        Bytes datagram(100, 0);
        datagram[0] = 0x60;
        while (sending) {
          (void)::sendto(companion.get(), datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
          std::this_thread::sleep_for(1ms);  // pacing, not synchronisation
        }
      });
    }

    const auto deleted = inNamespace({"ip", "link", "del", name});
    const auto exitCode = host.waitExit(kExitTimeout);
    sending = false;
    if (companionThread.joinable()) companionThread.join();
    EXPECT_EQ(deleted.status, 0) << deleted.output;
    EXPECT_EQ(exitCode, 1) << host.log();

    const std::string log = host.log();
    const std::string lost =
        "tunnel-host: lost interface " + name +
        ": File descriptor in bad state (it was deleted); the tunnel stops: start tunnel-host "
        "again for a new one\n";
    EXPECT_EQ(occurrences(log, "lost interface"), 1u) << log;
    const auto lostAt = log.find(lost), stopAt = log.find("[stopTunnel] reason=1"),
               closedAt = log.find("tunnel-host: stopped, relay socket closed");
    ASSERT_NE(lostAt, std::string::npos) << log;
    ASSERT_NE(stopAt, std::string::npos) << log;
    ASSERT_NE(closedAt, std::string::npos) << log;
    EXPECT_LT(lostAt, stopAt) << log;
    EXPECT_LT(stopAt, closedAt) << log;
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

TEST_F(TunnelE2E, PacketsTheHostRefusesNeverReachTheInterfaceAndAreCounted) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  const std::string name = interfaceName(host);
  auto tap = tapOn(*ns_, name);
  ASSERT_TRUE(tap) << name;
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  const auto provider = providerAddress(companion.get(), sender);
  ASSERT_TRUE(provider) << host.log();

  // An IPv4 UDP header, to the kernel as good an IPv4 packet as any.
  Bytes ipv4(28, 0);
  ipv4[0] = 0x45;
  ipv4[3] = 28;
  ipv4[8] = 64;
  ipv4[9] = IPPROTO_UDP;
  Bytes ipv6(48, 0x11);
  ipv6[0] = 0x60;
  ipv6[4] = 0;
  ipv6[5] = 8;  // the payload length: nothing cut

  struct Case {
    const char* what;
    std::vector<std::string> before;  // run in the namespace first
    Bytes datagram;
    std::uint64_t count;
    std::string cause;
  };
  const Case cases[] = {
      {"version 4 labelled IPv6", {}, ipv4, 100, "labelled IPv6 but not version 6"},
      {"interface down",
       {"ip", "link", "set", "dev", name, "down"},
       ipv6,
       20,
       "refused by the interface"},
  };
  const auto firstSent = e2e::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.before.empty()) {
      ASSERT_EQ(inNamespace(c.before).status, 0);
    }
    for (std::uint64_t i = 0; i < c.count; ++i) sendTo(companion.get(), *provider, c.datagram);

    EXPECT_TRUE(waitUntil([&] { return refusalsIn(host.log()).byCause[c.cause] >= c.count; }, 10s))
        << host.log();
    EXPECT_EQ(refusalsIn(host.log()).byCause[c.cause], c.count) << host.log();
    // The interface is still up: nothing of the refused ones got there, an IPv6 packet does.
    if (c.before.empty()) {
      Bytes marker = ipv6;
      marker[47] = 0x42;
      sendTo(companion.get(), *provider, marker);
      std::vector<Arrival> arrived;
      while (auto arrival = nextArrival(tap.get(), 5s)) {
        arrived.push_back(std::move(*arrival));
        if (arrived.back().bytes == marker) break;
      }
      ASSERT_FALSE(arrived.empty()) << "the IPv6 packet did not arrive\n" << host.log();
      EXPECT_EQ(arrived.back().bytes, marker);
      EXPECT_EQ(arrived.back().protocol, ETH_P_IPV6);
      EXPECT_EQ(arrived.size(), 1u) << arrived.size() - 1 << " refused packets reached it";
    }
  }
  // However many packets, at most one line a second.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(e2e::Clock::now() - firstSent).count();
  EXPECT_LE(refusalsIn(host.log()).lines, static_cast<std::size_t>(elapsed) + 1) << host.log();

  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
}

// A stop right after traffic: no status once the service manager has been
// told of the stop, and the summary counts every refusal up to the stop, as
// the refusal lines do.
TEST_F(TunnelE2E, AStopRightAfterTrafficEndsTheStatusesAndCountsEveryRefusal) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  const std::string path = dir_.path() + "/notify";
  auto manager = notifySocket(path);
  Process& host = start("host", {"env", "NOTIFY_SOCKET=" + path, TUNNEL_HOST_BIN, "--address",
                                 "fd00::2", "--prefix-length", "64", "--mtu", std::to_string(kMtu),
                                 "--port", std::to_string(port)});
  ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
  const std::string name = interfaceName(host);
  auto tap = tapOn(*ns_, name);
  ASSERT_TRUE(tap) << name;
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  const auto provider = providerAddress(companion.get(), sender);
  ASSERT_TRUE(provider) << host.log();

  Bytes refused(28, 0);
  refused[0] = 0x45;  // labelled IPv6 on the way in
  Bytes marker(48, 0x11);
  marker[0] = 0x60;
  marker[4] = 0;
  marker[5] = 8;
  // Datagrams are taken in order: once the marker arrives, those before it are counted.
  const auto refuseThenMark = [&](int count) {
    for (int i = 0; i < count; ++i) sendTo(companion.get(), *provider, refused);
    sendTo(companion.get(), *provider, marker);
    while (auto arrival = nextArrival(tap.get(), 5s)) {
      if (arrival->bytes == marker) return true;
    }
    return false;
  };
  ASSERT_TRUE(refuseThenMark(1)) << host.log();
  // Just reported: the next report is due a second later, after the stop.
  ASSERT_TRUE(waitUntil([&] { return refusalsIn(host.log()).lines == 1; }, 5s)) << host.log();
  ASSERT_TRUE(refuseThenMark(5)) << host.log();
  host.signal(SIGTERM);
  ASSERT_EQ(host.waitExit(kExitTimeout), 0) << host.log();

  const std::string log = host.log();
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(
      log, summary, std::regex("tunnel-host: relayed .* down; (\\d+) refused, 0 held\n")))
      << log;
  const auto told = refusalsIn(log);
  std::uint64_t toldRefused = 0;
  for (const auto& [cause, count] : told.byCause) toldRefused += count;
  EXPECT_EQ(toldRefused, 6u) << log;
  EXPECT_EQ(std::stoull(summary[1]), toldRefused) << log;

  std::vector<std::string> notifications;
  while (auto datagram = receive(manager.get(), 0ms)) {
    notifications.emplace_back(datagram->begin(), datagram->end());
  }
  const auto stopping = std::find(notifications.begin(), notifications.end(), "STOPPING=1");
  ASSERT_NE(stopping, notifications.end());
  EXPECT_TRUE(std::any_of(notifications.begin(), stopping, [](const std::string& n) {
    return n.find(" pkt/s ") != n.npos;
  })) << "no traffic status before the stop";
  for (auto it = stopping + 1; it != notifications.end(); ++it) {
    EXPECT_FALSE(it->starts_with("STATUS=")) << "after STOPPING=1: " << *it;
  }
}

TEST_F(TunnelE2E, SleepAndWakeLinesFollowTheSignalsOrder) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  constexpr std::size_t kRounds = 10;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    host.signal(SIGUSR1);
    host.signal(SIGUSR2);
    ASSERT_TRUE(waitUntil(
        [&] {
          const std::string log = host.log();
          return occurrences(log, "tunnel-host: asleep") >= round &&
                 occurrences(log, "tunnel-host: woken") >= round;
        },
        5s))
        << host.log();
  }
  std::vector<std::string> lines;
  const std::string log = host.log();
  static const std::regex sleepOrWake("tunnel-host: (asleep|woken)\\n");
  for (std::sregex_iterator it(log.begin(), log.end(), sleepOrWake), end; it != end; ++it) {
    lines.push_back((*it)[1]);
  }
  ASSERT_EQ(lines.size(), 2 * kRounds) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], i % 2 == 0 ? "asleep" : "woken") << "line " << i << "\n" << log;
  }
}

}  // namespace
