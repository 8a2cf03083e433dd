// The TUN interface the tunnel runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/UniqueFd.h"

namespace linuxhost {

// What attaching to an interface that was there before (a persistent one)
// changes of it, as it was.
struct FoundTunDevice {
  int flags = 0;  // IFF_TUN or IFF_TAP and its features, as TUNSETIFF takes them
  std::optional<std::uint8_t> addrGenMode;
};

struct TunDevice {
  platform::UniqueFd fd;  // non-blocking, close-on-exec
  std::string name;
  unsigned ifindex = 0;
  std::optional<FoundTunDevice> found;  // absent: made by us, gone with our descriptor
};

struct TunOpenError {
  int error = 0;
  std::string message;  // what failed, with the system's text and a hint
};

// Opens /dev/net/tun as a TUN interface whose packets carry the
// packet-information header (IFF_TUN without IFF_NO_PI); an empty name lets
// the kernel pick one.
std::variant<TunDevice, TunOpenError> openTunDevice(const std::string& requestedName);

// The flags TUNSETIFF gives a persistent interface stay with it. Attaches to
// the interface with index `ifindex` once more with `flags` and lets go; 0,
// or the errno: ENODEV when no interface has the index. TUNSETIFF goes by
// name and makes an interface when none has it: the name is looked up by
// the index just before, and the one attached is checked to be that
// interface. Call it once our own descriptor no longer holds the interface.
int reattachTunDevice(unsigned ifindex, int flags);

}  // namespace linuxhost
