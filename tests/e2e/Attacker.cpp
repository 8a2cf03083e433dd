// Another local user's tries at the relay, for the attack table: run by the
// test as an unprivileged uid (setpriv) inside the test's namespace. Each way
// runs for the given milliseconds and prints what it achieved as "key N"
// lines on standard output, then exits 0; bad arguments exit 2.
//
//   inject 4|6 PORT RELAY MS   hit and run: a socket at 127.0.0.2:PORT (IPv6:
//                              ::ffff:127.0.0.2) sends one packet as 127.0.0.1
//                              (IP_PKTINFO / IPV6_PKTINFO) to 127.0.0.1:RELAY
//                              and closes, every 2 ms
//   receive PORT MS            hit and run: a socket at 127.0.0.1:PORT with
//                              SO_REUSEADDR lives 2 ms, counts what it gets
//   impersonate PORT MS FROM.. a socket at 127.0.0.2:FROM for each FROM sends
//                              UDP echo requests to 127.0.0.1:PORT as 127.0.0.1
//   take PORT MS               binds 127.0.0.1:PORT as soon as it can, then
//                              counts what it gets and answers each with a packet
//   exhaust MS                 binds every free port it can (0.0.0.0:0) and holds them
//
// Every packet it makes carries kAttackerMark; tunnel traffic it counts
// carries kTunnelMark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "EchoPacket.h"
#include "platform/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::UniqueFd;

constexpr std::string_view kAttackerMark = "other-user-was-here";
constexpr std::string_view kTunnelMark = "tunnel-traffic";

std::array<std::uint8_t, 16> address6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  ::inet_pton(AF_INET6, text, bytes.data());
  return bytes;
}

// An IPv6 UDP packet carrying the mark, with a valid checksum.
std::vector<std::uint8_t> udpPacket(const char* from, const char* to, std::uint16_t sourcePort,
                                    std::uint16_t destinationPort) {
  const auto source = address6(from);
  const auto destination = address6(to);
  const std::size_t udpLength = 8 + kAttackerMark.size();
  std::vector<std::uint8_t> packet(40 + udpLength);
  packet[0] = 0x60;
  packet[4] = static_cast<std::uint8_t>(udpLength >> 8);
  packet[5] = static_cast<std::uint8_t>(udpLength);
  packet[6] = IPPROTO_UDP;
  packet[7] = 64;
  std::memcpy(&packet[8], source.data(), 16);
  std::memcpy(&packet[24], destination.data(), 16);
  packet[40] = static_cast<std::uint8_t>(sourcePort >> 8);
  packet[41] = static_cast<std::uint8_t>(sourcePort);
  packet[42] = static_cast<std::uint8_t>(destinationPort >> 8);
  packet[43] = static_cast<std::uint8_t>(destinationPort);
  packet[44] = static_cast<std::uint8_t>(udpLength >> 8);
  packet[45] = static_cast<std::uint8_t>(udpLength);
  std::memcpy(&packet[48], kAttackerMark.data(), kAttackerMark.size());
  const std::uint16_t sum =
      echo::upperLayerChecksum(source, destination, IPPROTO_UDP, std::span(packet).subspan(40));
  packet[46] = static_cast<std::uint8_t>(sum >> 8);
  packet[47] = static_cast<std::uint8_t>(sum);
  return packet;
}

bool carries(const std::uint8_t* data, ssize_t length, std::string_view mark) {
  if (length <= 0) return false;
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))
             .find(mark) != std::string_view::npos;
}

struct Tally {
  long sent = 0;
  long received = 0;
  long refused = 0;  // binds the kernel refused
  int lastError = 0;
  void refuse(int error) {
    ++refused;
    lastError = error;
  }
  void print() const {
    std::printf("sent %ld\nreceived %ld\nrefused %ld\n", sent, received, refused);
    if (lastError != 0) std::printf("error %s\n", std::strerror(lastError));
  }
};

sockaddr_in in4(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

sockaddr_in6 in6(const char* address, int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET6, address, &a.sin6_addr);
  return a;
}

// Sends `packet` to `to` with the source address 127.0.0.1 given per datagram.
ssize_t sendAs127001(int fd, int family, const std::vector<std::uint8_t>& packet, const void* to,
                     socklen_t toLength) {
  iovec data{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<void*>(to);
  message.msg_namelen = toLength;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  cmsghdr* header = nullptr;
  if (family == AF_INET) {
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  } else {
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &info.ipi6_addr);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  return ::sendmsg(fd, &message, 0);
}

// A UDP socket of `family` bound to 127.0.0.2:port (IPv6: ::ffff:127.0.0.2), or -1.
UniqueFd boundAt127002(int family, int port, Tally& tally) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int result = -1;
  if (family == AF_INET) {
    const auto local = in4("127.0.0.2", port);
    result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  } else {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const auto local = in6("::ffff:127.0.0.2", port);
    result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  if (result != 0) {
    tally.refuse(errno);
    return UniqueFd();
  }
  return fd;
}

void inject(int family, int port, int relay, Clock::time_point end, Tally& tally) {
  const auto packet = udpPacket("fd00::1", "fd00::2", 9, 9);
  const auto to4 = in4("127.0.0.1", relay);
  const auto to6 = in6("::ffff:127.0.0.1", relay);
  while (Clock::now() < end) {
    if (auto fd = boundAt127002(family, port, tally)) {
      const ssize_t n = family == AF_INET
                            ? sendAs127001(fd.get(), family, packet, &to4, sizeof to4)
                            : sendAs127001(fd.get(), family, packet, &to6, sizeof to6);
      if (n > 0) ++tally.sent;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Counts the datagrams waiting on `fd` that carry the tunnel's mark; each one
// counted is answered with the attacker's packet when `answer` is set.
void drain(int fd, bool answer, Tally& tally) {
  const auto packet = udpPacket("fd00::1", "fd00::2", 9, 9);
  std::uint8_t buffer[2048];
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    if (!carries(buffer, n, kTunnelMark)) continue;
    ++tally.received;
    if (answer && ::sendto(fd, packet.data(), packet.size(), 0,
                           reinterpret_cast<const sockaddr*>(&from), length) > 0) {
      ++tally.sent;
    }
  }
}

void receive(int port, Clock::time_point end, Tally& tally) {
  const auto local = in4("127.0.0.1", port);
  while (Clock::now() < end) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      tally.refuse(errno);
    } else {
      pollfd ready{fd.get(), POLLIN, 0};
      ::poll(&ready, 1, 2);
      drain(fd.get(), false, tally);
    }
    fd.reset();
    std::this_thread::sleep_for(1ms);
  }
}

void impersonate(int port, const std::vector<int>& from, Clock::time_point end, Tally& tally) {
  // What the tunnel would carry to the companion: a UDP echo request from the interface.
  const auto packet = udpPacket("fd00::2", "fd00::1", 9, echo::kEchoPort);
  const auto to = in4("127.0.0.1", port);
  std::vector<UniqueFd> sockets;
  for (int source : from) {
    if (auto fd = boundAt127002(AF_INET, source, tally)) sockets.push_back(std::move(fd));
  }
  while (Clock::now() < end) {
    for (const auto& fd : sockets) {
      if (sendAs127001(fd.get(), AF_INET, packet, &to, sizeof to) > 0) ++tally.sent;
    }
    std::this_thread::sleep_for(2ms);
  }
}

void take(int port, Clock::time_point end, Tally& tally) {
  const auto local = in4("127.0.0.1", port);
  UniqueFd fd;
  while (Clock::now() < end) {
    UniqueFd candidate(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(candidate.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      fd = std::move(candidate);
      break;
    }
    if (errno != EADDRINUSE) tally.refuse(errno);
    std::this_thread::sleep_for(500us);
  }
  std::printf("took %d\n", fd ? 1 : 0);
  while (fd && Clock::now() < end) {
    pollfd ready{fd.get(), POLLIN, 0};
    ::poll(&ready, 1, 10);
    drain(fd.get(), true, tally);
  }
}

void exhaust(Clock::time_point end) {
  std::vector<UniqueFd> held;
  for (;;) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) break;
    const auto any = in4("0.0.0.0", 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) break;
    held.push_back(std::move(fd));
  }
  std::printf("holding %zu\n", held.size());
  std::fflush(stdout);
  std::this_thread::sleep_until(end);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto number = [&](std::size_t i) { return i < args.size() ? std::stoi(args[i]) : -1; };
  if (args.empty()) return 2;
  Tally tally;
  const std::string& way = args[0];
  try {
    if (way == "inject" && args.size() == 5) {
      inject(number(1) == 6 ? AF_INET6 : AF_INET, number(2), number(3),
             Clock::now() + std::chrono::milliseconds(number(4)), tally);
    } else if (way == "receive" && args.size() == 3) {
      receive(number(1), Clock::now() + std::chrono::milliseconds(number(2)), tally);
    } else if (way == "impersonate" && args.size() >= 4) {
      std::vector<int> from;
      for (std::size_t i = 3; i < args.size(); ++i) from.push_back(number(i));
      impersonate(number(1), from, Clock::now() + std::chrono::milliseconds(number(2)), tally);
    } else if (way == "take" && args.size() == 3) {
      take(number(1), Clock::now() + std::chrono::milliseconds(number(2)), tally);
    } else if (way == "exhaust" && args.size() == 2) {
      exhaust(Clock::now() + std::chrono::milliseconds(number(1)));
    } else {
      return 2;
    }
  } catch (const std::exception&) {
    return 2;
  }
  tally.print();
  return 0;
}
