// The fixture of the end-to-end tests: a network namespace per test, the
// programs of this build tree started in it, and helpers to talk to them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Harness.h"

namespace e2e {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr auto kStartTimeout = 15s;  // generous: sanitizer builds start slowly
inline constexpr auto kExitTimeout = 15s;
inline constexpr int kMtu = 1400;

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
    expectNoSanitizerReport(process.log());
  }
  static void expectNoSanitizerReport(const std::string& log) {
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

  // A service manager's end of NOTIFY_SOCKET. An abstract name belongs to a
  // network namespace, so the socket is made in the test's.
  platform::UniqueFd notifySocket(const std::string& address) {
    auto socket = ns_->socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    address.copy(un.sun_path, sizeof un.sun_path);
    if (address[0] == '@') un.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&un), length), 0) << address;
    return socket;
  }

  e2e::CommandResult inNamespace(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = 20s) {
    return e2e::run(argv, timeout, ns_->fd());
  }

  // Runs an ip command in the namespace; its output, or a failure.
  std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const auto result = inNamespace(args);
    EXPECT_EQ(result.status, 0) << testing::PrintToString(args) << "\n" << result.output;
    return result.output;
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

// How often `part` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// How many replies ping counted: it stops once it has its count, but replies
// that come late may bring more than that.
inline int pingReplies(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("(\\d+) received"))) return 0;
  return std::stoi(match[1]);
}

// How many echo requests ping sent: as many as it took to have its count of replies.
inline int pingTransmitted(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("(\\d+) packets transmitted"))) return -1;
  return std::stoi(match[1]);
}

inline std::string interfaceName(const Process& host) {
  std::smatch match;
  const std::string log = host.log();
  if (!std::regex_search(log, match, std::regex("tunnel-host: opened interface (\\S+)"))) return {};
  return match[1];
}

// Waits (bounded) for a datagram; its sender goes to `from` when given.
inline std::optional<Bytes> receive(int socket, std::chrono::milliseconds timeout,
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

inline void sendUdpIntoTunnel(int socket, std::uint16_t port, const std::string& payload) {
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "fd00::1", &peer.sin6_addr);
  ASSERT_EQ(::sendto(socket, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(payload.size()));
}

inline std::uint16_t load16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Skips what the kernel sends on its own (router solicitations, MLD reports)
// until the IPv6 UDP packet to `port` arrives.
inline std::optional<Bytes> receiveUdpPacketTo(int companion, std::uint16_t port,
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

}  // namespace e2e
