// tunnel-host --companion-user: traffic is held while a check sees a socket of
// another user at the companion's port. Sockets of other users are made by the
// test (root) with the file-system uid the kernel gives a new socket's owner;
// sockets that live between two checks are the attack table's.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

constexpr uid_t kCompanionUid = 4000;
constexpr uid_t kImpostorUid = 4001;
// The guard checks every 200 ms; the rest is slack for a loaded or sanitizer build.
constexpr auto kGuardBound = 1500ms;

class CompanionGuardE2E : public TunnelE2E {
 protected:
  // A UDP socket in the namespace owned by `uid`, bound at 127.0.0.1:port;
  // `shared`: with SO_REUSEADDR, which lets sockets of any owners share the port.
  platform::UniqueFd socketOwnedBy(uid_t uid, int port, bool shared = false) {
    auto socket = unboundSocketOwnedBy(uid, AF_INET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(socket);
    const int on = 1;
    if (shared) ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return socket;
  }

  // A UDP socket in the namespace owned by `uid`, not bound yet.
  platform::UniqueFd unboundSocketOwnedBy(uid_t uid, int family) {
    platform::UniqueFd socket;
    // setns and the file-system uid are the calling thread's own.
    std::thread([&] {
      if (::setns(ns_->fd(), CLONE_NEWNET) != 0) return;
      ::syscall(SYS_setfsuid, uid);
      socket.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ::syscall(SYS_setfsuid, 0);
    }).join();
    return socket;
  }

  // A copy of tunnel-echo that any user may run: the build tree may lie below a directory
  // that only root can enter.
  static std::string echoForAnyUser() {
    static const std::string path = [] {
      std::string dir =
          (std::filesystem::temp_directory_path() / "companion-guard-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) return std::string(TUNNEL_ECHO_BIN);
      std::filesystem::permissions(dir, std::filesystem::perms(0755));
      const std::string copy = dir + "/tunnel-echo";
      std::error_code error;
      std::filesystem::copy_file(TUNNEL_ECHO_BIN, copy, error);
      std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
      return error ? std::string(TUNNEL_ECHO_BIN) : copy;
    }();
    return path;
  }

  static void TearDownTestSuite() {
    const std::filesystem::path copy = echoForAnyUser();
    if (copy != TUNNEL_ECHO_BIN) {
      std::error_code error;
      std::filesystem::remove_all(copy.parent_path(), error);
    }
  }

  // tunnel-echo run as `uid`; the port it picked.
  int startEchoAs(uid_t uid) {
    const std::string id = std::to_string(uid);
    Process& echo = start("echo", {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                   echoForAnyUser(), "--port", "0"});
    EXPECT_TRUE(echo.waitForLog("listening on", kStartTimeout)) << echo.log();
    std::smatch match;
    const std::string log = echo.log();
    if (!std::regex_search(log, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      return -1;
    return std::stoi(match[1]);
  }

  // The provider's end of the relay, from the kernel's socket table.
  std::optional<sockaddr_in> providerAddress(int port) {
    const auto result =
        inNamespace({"ss", "-u", "-a", "-n", "-H", "dst", "127.0.0.1:" + std::to_string(port)});
    std::smatch match;
    if (!std::regex_search(result.output, match, std::regex("127\\.0\\.0\\.1:(\\d+)\\s+127"))) {
      return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(match[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // What the interface receives from the tunnel, seen below the IPv6 layer.
  platform::UniqueFd tapOn(const std::string& name) {
    auto tap = ns_->socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    EXPECT_EQ(::ioctl(tap.get(), SIOCGIFINDEX, &request), 0) << name;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = request.ifr_ifindex;
    EXPECT_EQ(::bind(tap.get(), reinterpret_cast<sockaddr*>(&link), sizeof link), 0);
    return tap;
  }

  // Whether a packet the tunnel wrote in arrives at the tap within `timeout`.
  static bool tunnelWritesIn(int tap, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd fd{tap, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      std::uint8_t buffer[2048];
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(tap, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Not the namespace's own outgoing packets, nor its multicast looped back.
      if (n > 0 && from.sll_pkttype == PACKET_HOST) return true;
    }
    return false;
  }

  static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static void sendPacketTo(int socket, const sockaddr_in& provider) {
    std::uint8_t packet[48] = {0x60};  // an IPv6 header's version and nothing more to it
    ASSERT_EQ(::sendto(socket, packet, sizeof packet, 0,
                       reinterpret_cast<const sockaddr*>(&provider), sizeof provider),
              static_cast<ssize_t>(sizeof packet));
  }
};

TEST_F(CompanionGuardE2E, AnImpostorBoundBeforeTheStartGetsNothingAndSendsNothingIn) {
  int port = 0;
  {
    auto probe = boundCompanionSocket(port);  // a free port
  }
  auto impostor = socketOwnedBy(kImpostorUid, port);
  const std::string id = std::to_string(kCompanionUid);
  Process& host = startTunnel(port, {"--companion-user", id});
  const std::string held = "uid " + std::to_string(kImpostorUid) + " seen at it; traffic held";
  EXPECT_TRUE(host.waitForLog(held, kStartTimeout)) << host.log();
  const auto tap = tapOn(interfaceName(host));
  const auto provider = providerAddress(port);
  ASSERT_TRUE(provider) << "no relay socket to 127.0.0.1:" << port;

  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  sendUdpIntoTunnel(sender.get(), 9999, "for the companion only");
  EXPECT_FALSE(receive(impostor.get(), 1s)) << "the impostor got a packet\n" << host.log();
  sendPacketTo(impostor.get(), *provider);
  EXPECT_FALSE(tunnelWritesIn(tap.get(), 1s)) << "the impostor's packet reached the interface";

  // The same paths carry traffic once the port is the companion user's.
  impostor.reset();
  auto companion = socketOwnedBy(kCompanionUid, port);
  EXPECT_TRUE(host.waitForLog("only uid " + id + " seen at it; traffic flows", kStartTimeout))
      << host.log();
  sendUdpIntoTunnel(sender.get(), 9999, "for the companion");
  EXPECT_TRUE(receiveUdpPacketTo(companion.get(), 9999)) << host.log();
  sendPacketTo(companion.get(), *provider);
  EXPECT_TRUE(tunnelWritesIn(tap.get(), 5s)) << host.log();
}

TEST_F(CompanionGuardE2E, TheCompanionUsersEchoRelaysByNameAndByUid) {
  for (const std::string& user : {std::string("nobody"), std::to_string(kCompanionUid)}) {
    const uid_t uid = user == "nobody" ? 65534 : kCompanionUid;
    const int port = startEchoAs(uid);
    ASSERT_GT(port, 0);
    Process& host = startTunnel(port, {"--companion-user", user});
    EXPECT_TRUE(host.waitForLog("; traffic flows", kStartTimeout)) << host.log();
    const auto result = ping(3);
    EXPECT_GE(pingReplies(result.output), 3) << result.output << host.log();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
  }
}

TEST_F(CompanionGuardE2E, ACompanionReplacedByAnImpostorLosesTheTrafficWithinTheInterval) {
  const int port = startEchoAs(kCompanionUid);
  ASSERT_GT(port, 0);
  Process& host = startTunnel(port, {"--companion-user", std::to_string(kCompanionUid)});
  ASSERT_GE(pingReplies(ping(1).output), 1) << host.log();

  Process& echo = *processes_.front();
  echo.signal(SIGKILL);
  echo.waitExit(kExitTimeout);
  // Bound at once, before the guard may have seen the port free; packets go in every 20 ms.
  auto impostor = socketOwnedBy(kImpostorUid, port);
  const auto bound = Clock::now();
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    while (sending) {
      sendUdpIntoTunnel(sender.get(), 9999, "after the companion");
      std::this_thread::sleep_for(20ms);
    }
  });
  std::optional<Clock::time_point> last;
  while (Clock::now() < bound + 2 * kGuardBound) {
    if (receive(impostor.get(), 100ms)) last = Clock::now();
  }
  sending = false;
  traffic.join();
  if (last) {
    EXPECT_LT(*last - bound, kGuardBound)
        << "the impostor still got traffic after " << (*last - bound) / 1ms << " ms\n"
        << host.log();
  }
  EXPECT_TRUE(host.waitForLog("uid " + std::to_string(kImpostorUid) + " seen at it", 1s))
      << host.log();
}

TEST_F(CompanionGuardE2E, AnImpostorSharingThePortWithTheCompanionHoldsTheTraffic) {
  int port = 0;
  { auto probe = boundCompanionSocket(port); }
  auto companion = socketOwnedBy(kCompanionUid, port, true);
  const std::string id = std::to_string(kCompanionUid);
  Process& host = startTunnel(port, {"--companion-user", id});
  ASSERT_TRUE(host.waitForLog("only uid " + id + " seen at it; traffic flows", kStartTimeout))
      << host.log();
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  sendUdpIntoTunnel(sender.get(), 9999, "before");
  ASSERT_TRUE(receiveUdpPacketTo(companion.get(), 9999)) << host.log();

  // The newer of two sockets sharing a port is the one that receives.
  auto impostor = socketOwnedBy(kImpostorUid, port, true);
  ASSERT_TRUE(host.waitForLog("uid " + std::to_string(kImpostorUid) + " seen at it; traffic held",
                              kGuardBound))
      << host.log();
  while (receive(impostor.get(), 100ms) || receive(companion.get(), 100ms)) {
  }
  sendUdpIntoTunnel(sender.get(), 9999, "after");
  EXPECT_FALSE(receive(impostor.get(), 1s)) << host.log();
  EXPECT_FALSE(receive(companion.get(), 100ms)) << host.log();
}

// Each row is another user's way to the traffic of a companion that sets
// SO_REUSEADDR: a socket at the port on another address that sends as
// 127.0.0.1:PORT (IP_PKTINFO), or an IPv6 socket that shares the port and is
// connected to the relay. Each must hold the traffic, get none of it and put
// nothing on the interface.
TEST_F(CompanionGuardE2E, EveryOtherSocketAtThePortHoldsTheTraffic) {
  enum class Way { SendsAs127001, Connected };
  const struct Row {
    const char* what;
    int family;
    const char* address;
    Way way;
  } rows[] = {
      {"AF_INET at 127.0.0.2", AF_INET, "127.0.0.2", Way::SendsAs127001},
      {"AF_INET6 at ::ffff:127.0.0.2", AF_INET6, "::ffff:127.0.0.2", Way::SendsAs127001},
      {"AF_INET6 at ::ffff:127.0.0.1, connected", AF_INET6, "::ffff:127.0.0.1", Way::Connected},
      {"AF_INET6 at [::], V6ONLY off, connected", AF_INET6, "::", Way::Connected},
  };
  int port = 0;
  { auto probe = boundCompanionSocket(port); }
  auto companion = socketOwnedBy(kCompanionUid, port, true);
  const std::string id = std::to_string(kCompanionUid);
  Process& host = startTunnel(port, {"--companion-user", id});
  const std::string flows = "only uid " + id + " seen at it; traffic flows";
  const std::string held = "uid " + std::to_string(kImpostorUid) + " seen at it; traffic held";
  ASSERT_TRUE(host.waitForLog(flows, kStartTimeout)) << host.log();
  const auto tap = tapOn(interfaceName(host));
  const auto provider = providerAddress(port);
  ASSERT_TRUE(provider) << "no relay socket to 127.0.0.1:" << port;
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  const auto count = [&](const std::string& text) {
    const std::string log = host.log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };

  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ++row;
    auto impostor = unboundSocketOwnedBy(kImpostorUid, r.family);
    ASSERT_TRUE(impostor);
    const int on = 1;
    const int off = 0;
    ::setsockopt(impostor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage local{};
    sockaddr_storage relay{};
    socklen_t length = 0;
    if (r.family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(local);
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, r.address, &in.sin_addr);
      std::memcpy(&relay, &*provider, sizeof *provider);
      length = sizeof(sockaddr_in);
    } else {
      ASSERT_EQ(::setsockopt(impostor.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(local);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, r.address, &in6.sin6_addr);
      auto& to = reinterpret_cast<sockaddr_in6&>(relay);
      to.sin6_family = AF_INET6;
      to.sin6_port = provider->sin_port;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(::bind(impostor.get(), reinterpret_cast<sockaddr*>(&local), length), 0)
        << std::strerror(errno);
    if (r.way == Way::Connected) {
      ASSERT_EQ(::connect(impostor.get(), reinterpret_cast<sockaddr*>(&relay), length), 0)
          << std::strerror(errno);
    }

    EXPECT_TRUE(waitFor([&] { return count(held) >= row; }, kGuardBound)) << host.log();
    while (receive(impostor.get(), 100ms) || receive(companion.get(), 100ms)) {
    }
    sendUdpIntoTunnel(sender.get(), 9999, "for the companion only");
    EXPECT_FALSE(receive(impostor.get(), 1s)) << "the other user got a packet";
    // An IPv6 header's version and nothing more to it, from 127.0.0.1:PORT.
    std::uint8_t packet[48] = {0x60};
    iovec data{packet, sizeof packet};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (r.way == Way::SendsAs127001) {
      message.msg_name = &relay;
      message.msg_namelen = length;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    EXPECT_EQ(::sendmsg(impostor.get(), &message, 0), static_cast<ssize_t>(sizeof packet))
        << std::strerror(errno);
    EXPECT_FALSE(tunnelWritesIn(tap.get(), 1s)) << "the other user's packet reached the interface";

    impostor.reset();
    EXPECT_TRUE(waitFor([&] { return count(flows) > row; }, kGuardBound)) << host.log();
  }
}

TEST_F(CompanionGuardE2E, AUserThatDoesNotExistIsAUsageError) {
  const auto result = inNamespace(
      {TUNNEL_HOST_BIN, "--port", "4242", "--companion-user", "no-such-user-of-this-test"});
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_NE(result.output.find("--companion-user: no such user: no-such-user-of-this-test"),
            std::string::npos)
      << result.output;
}

}  // namespace
