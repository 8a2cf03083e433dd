// What the rtnetlink wire layer and the settings built on it both speak: the
// host's error domain and an IPv6 address as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/NSError.h"

namespace linuxhost {

// The domain of every error this host reports; the code is the error number.
inline const std::string kHostErrorDomain = "TunnelHost";

platform::NSErrorRef hostError(int error, const std::string& what);

using IPv6Bytes = std::array<std::uint8_t, 16>;

}  // namespace linuxhost
