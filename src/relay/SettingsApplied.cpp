#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "provider/PacketTunnelProvider.h"

namespace tunnel {

namespace {

// macOS gives a UDP socket a send buffer of 9,216 bytes and refuses a datagram larger than it
// (EMSGSIZE): with a larger MTU every large packet would be lost. Each buffer smaller than one
// datagram of mtu + 40 is raised to fit, up to the largest datagram a socket carries. Best
// effort: a refused raise leaves the socket as it was, and the relay then reports each packet
// that does not fit where it fails, as any failed send.
void makeRoomForOneDatagram(int fd, std::int64_t mtu) {
  constexpr std::int64_t kLargestDatagram = 65535;
  const std::int64_t room = mtu > kLargestDatagram - 40 ? kLargestDatagram : mtu + 40;
  for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, option, &size, &length) != 0 || size >= room) continue;
    const int wanted = static_cast<int>(room);
    (void)::setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted);
  }
}

}  // namespace

void PacketTunnelProvider::SettingsContinuation::operator()(
    const platform::NSErrorRef& error) const {
  provider->onTunnelSettingsApplied(error, completion, port, mtu);
}

void PacketTunnelProvider::onTunnelSettingsApplied(const platform::NSErrorRef& error,
                                                   const platform::ErrorHandler& completion,
                                                   std::int64_t port, std::int64_t mtu) {
  if (error) {
    platform::logLine("[startTunnel] setTunnelNetworkSettings ERROR: " + error->description());
    completion(error);
    return;
  }
  const std::string portText = std::to_string(port);
  platform::logLine(
      "[startTunnel] tunnel settings applied, creating POSIX UDP socket to 127.0.0.1:" + portText);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  // A port that does not fit the 16-bit field is refused, never cut down to another port.
  const bool portFits = port >= 0 && port <= 65535;
  if (portFits) address.sin_port = htons(static_cast<std::uint16_t>(port));

  // When the port is free and inside the ephemeral range, the kernel may give
  // the unbound socket 127.0.0.1:PORT itself: connected to itself, it would
  // relay every packet back to the interface and keep the companion out. Such
  // a socket stays open while the next is made, so the kernel cannot pick
  // that port again; the next connect then fails if no other port is free.
  constexpr int kAttempts = 3;
  // Bound only when the host names a source port: then no one without the
  // privilege to bind it can send as the relay.
  const bool bound = relaySourcePort_ != 0;
  std::vector<platform::UniqueFd> selfConnected;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      const std::string text = platform::systemErrorText(errno);
      platform::logLine("[startTunnel] socket() failed: " + text);
      selfConnected.clear();
      completion(TunnelError::make(TunnelError::socketFailed, "socket() failed: " + text));
      return;
    }
    makeRoomForOneDatagram(fd, mtu);
    if (const int bindError = bound ? bindRelaySourcePort(fd) : 0; bindError != 0) {
      const std::string text = platform::systemErrorText(bindError);
      const std::string what =
          "bind() to 127.0.0.1:" + std::to_string(relaySourcePort_) + " failed: " + text;
      platform::logLine("[startTunnel] " + what);
      ::close(fd);
      completion(TunnelError::make(TunnelError::bindFailed, what));
      return;
    }
    int result = -1;
    if (!portFits) {
      errno = EINVAL;
    } else {
      result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    bool toItself = false;
    // A local address that cannot be read is not trusted: that fails like a connect.
    if (result == 0) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      result = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      toItself = result == 0 && local.sin_family == AF_INET &&
                 local.sin_addr.s_addr == address.sin_addr.s_addr &&
                 local.sin_port == address.sin_port;
    }
    if (toItself && !bound) {
      platform::logLine("[startTunnel] POSIX UDP socket connected to itself at 127.0.0.1:" +
                        portText + "; making another");
      if (attempt < kAttempts) {
        selfConnected.emplace_back(fd);
        continue;
      }
    }
    // A fixed source port cannot come out differently on another try.
    if (toItself) {
      errno = EADDRINUSE;
      result = -1;
    }
    if (result < 0) {
      const std::string text = platform::systemErrorText(errno);
      platform::logLine("[startTunnel] connect() failed: " + text);
      ::close(fd);
      if (bound) releaseRelaySourcePort();
      selfConnected.clear();
      completion(TunnelError::make(TunnelError::connectFailed, "connect() failed: " + text));
      return;
    }
    break;
  }
  selfConnected.clear();

  if (bound) {
    platform::logLine("[startTunnel] POSIX UDP socket bound to 127.0.0.1:" +
                      std::to_string(relaySourcePort_));
  }
  platform::logLine("[startTunnel] POSIX UDP socket connected to 127.0.0.1:" + portText);
  startForwarding(fd, mtu);
  completion(nullptr);
}

int PacketTunnelProvider::bindRelaySourcePort(int fd) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  local.sin_port = htons(relaySourcePort_);
  const auto deadline = std::chrono::steady_clock::now() + kRelayPortWait;
  for (;;) {
    int seen = 0;
    {
      std::lock_guard lock(relayPortMutex_);
      // No SO_REUSEADDR: it would let anyone else's socket share the port too.
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
        ++relayPortHolders_;
        return 0;
      }
      const int error = errno;
      // Held by none of ours: someone else has it, and waiting would not help.
      if (error != EADDRINUSE || relayPortHolders_ == 0 ||
          std::chrono::steady_clock::now() >= deadline) {
        return error;
      }
      seen = relayPortHolders_;
    }
    // A start without a stop (or one that overlapped this): the running socket
    // holds the port and would be retired only after this one is made, so it
    // is retired now. Cancelled outside the locks, like a stop.
    std::shared_ptr<platform::dispatch::ReadSource> running;
    {
      std::lock_guard lock(readSourceMutex_);
      running = std::exchange(readSource, nullptr);
    }
    if (running) running->cancel();
    running.reset();
    // Not long at a time: a start that overlapped this one may not have
    // stored its source yet, and it is retired on the next round.
    std::unique_lock lock(relayPortMutex_);
    relayPortReleased_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + kRelayPortRecheck),
        [&] { return relayPortHolders_ != seen; });
  }
}

void PacketTunnelProvider::releaseRelaySourcePort() {
  {
    std::lock_guard lock(relayPortMutex_);
    --relayPortHolders_;
  }
  relayPortReleased_.notify_all();
}

}  // namespace tunnel
