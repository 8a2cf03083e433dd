#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "provider/PacketTunnelProvider.h"

namespace tunnel {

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

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    const std::string text = platform::systemErrorText(errno);
    platform::logLine("[startTunnel] socket() failed: " + text);
    completion(TunnelError::make(TunnelError::socketFailed, "socket() failed: " + text));
    return;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  int result = -1;
  // A port that does not fit the 16-bit field is refused, never cut down to another port.
  if (port < 0 || port > 65535) {
    errno = EINVAL;
  } else {
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result < 0) {
    const std::string text = platform::systemErrorText(errno);
    platform::logLine("[startTunnel] connect() failed: " + text);
    ::close(fd);
    completion(TunnelError::make(TunnelError::connectFailed, "connect() failed: " + text));
    return;
  }

  platform::logLine("[startTunnel] POSIX UDP socket connected to 127.0.0.1:" + portText);
  startForwarding(fd, mtu);
  completion(nullptr);
}

}  // namespace tunnel
