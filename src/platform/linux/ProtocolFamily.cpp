#include "platform/NetworkExtension.h"

namespace platform {

// The stand-in speaks the desktop platform's numbers, not Linux's (10 and 2),
// so the provider's labels are the same on every host.
const std::int32_t kPacketProtocolIPv6 = 30;
const std::int32_t kPacketProtocolIPv4 = 2;

}  // namespace platform
