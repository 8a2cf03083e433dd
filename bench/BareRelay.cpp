// The least a relay between a TUN interface and a companion's UDP port can do,
// as a yardstick for bench/compare: two blocking threads, one reading the
// interface and sending each packet, one receiving each datagram and writing
// it to the interface, nothing else.
//
//   bare_relay --ifname NAME --port P [--no-pi] [--epoll]
//
// --epoll waits on epoll before each datagram's recv, as a relay driven by
// readiness events must: the same work plus one system call per datagram.
//
// With the packet-information header (the default, as tunnel-host) a datagram
// is received behind a header and written with it in one write(). The interface
// is left unconfigured: the caller gives it its address and brings it up. Runs
// until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

using platform::UniqueFd;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bare_relay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  int port = 0;
  bool pi = true;
  bool epoll = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ifname" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--no-pi") {
      pi = false;
    } else if (arg == "--epoll") {
      epoll = true;
    } else {
      std::fprintf(stderr, "usage: bare_relay --ifname NAME --port P [--no-pi] [--epoll]\n");
      return 2;
    }
  }
  if (name.empty() || name.size() >= IFNAMSIZ || port <= 0) return 2;

  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun) fail("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | (pi ? 0 : IFF_NO_PI));
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) fail("TUNSETIFF");

  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp) fail("socket");
  sockaddr_in companion{};
  companion.sin_family = AF_INET;
  companion.sin_port = htons(static_cast<std::uint16_t>(port));
  companion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(udp.get(), reinterpret_cast<sockaddr*>(&companion), sizeof companion) != 0) {
    fail("connect");
  }

  const std::size_t header = pi ? sizeof(tun_pi) : 0;
  std::thread up([&] {
    std::vector<std::uint8_t> buffer(header + 65536);
    for (;;) {
      const ssize_t n = ::read(tun.get(), buffer.data(), buffer.size());
      if (n > static_cast<ssize_t>(header)) {
        (void)::send(udp.get(), buffer.data() + header, static_cast<std::size_t>(n) - header, 0);
      }
    }
  });
  std::vector<std::uint8_t> buffer(header + 65536);
  if (pi) {
    const tun_pi label{0, htons(ETH_P_IPV6)};
    std::memcpy(buffer.data(), &label, sizeof label);
  }
  UniqueFd events;
  if (epoll) {
    events.reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (!events || ::epoll_ctl(events.get(), EPOLL_CTL_ADD, udp.get(), &ev) != 0) fail("epoll");
  }
  for (;;) {
    epoll_event ready{};
    if (epoll && ::epoll_wait(events.get(), &ready, 1, -1) != 1) continue;
    const ssize_t n = ::recv(udp.get(), buffer.data() + header, buffer.size() - header, 0);
    if (n > 0) (void)!::write(tun.get(), buffer.data(), header + static_cast<std::size_t>(n));
  }
}
