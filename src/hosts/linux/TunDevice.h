// The TUN interface the tunnel runs on.
#pragma once

#include <string>
#include <variant>

#include "platform/UniqueFd.h"

namespace linuxhost {

struct TunDevice {
  platform::UniqueFd fd;  // non-blocking, close-on-exec
  std::string name;
  unsigned ifindex = 0;
};

struct TunOpenError {
  int error = 0;
  std::string message;  // what failed, with the system's text and a hint
};

// Opens /dev/net/tun as a TUN interface whose packets carry the
// packet-information header (IFF_TUN without IFF_NO_PI); an empty name lets
// the kernel pick one.
std::variant<TunDevice, TunOpenError> openTunDevice(const std::string& requestedName);

}  // namespace linuxhost
