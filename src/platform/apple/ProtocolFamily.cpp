#include <sys/socket.h>

#include "platform/NetworkExtension.h"

namespace platform {

const std::int32_t kPacketProtocolIPv6 = AF_INET6;
const std::int32_t kPacketProtocolIPv4 = AF_INET;

}  // namespace platform
