#pragma once

#include <cstdint>
#include <string>

namespace net {

// The network of an IPv6 address: every bit after the first prefixLength bits
// cleared, in the system's canonical text form. A text the IPv6 parser rejects
// comes back unchanged. A prefix length below 0 counts as 0 and one above 128
// as 128, so the computation never leaves the address's 16 bytes.
std::string networkAddress(const std::string& address, std::int64_t prefixLength);

}  // namespace net
