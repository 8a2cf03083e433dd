#include "net/NetworkAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace net {

std::string networkAddress(const std::string& address, std::int64_t prefixLength) {
  unsigned char bytes[16] = {};
  // c_str() stops at an embedded NUL; such a text is not an address.
  if (address.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
    return address;
  }
  const auto bits = static_cast<int>(std::clamp<std::int64_t>(prefixLength, 0, 128));
  const int whole = bits / 8;
  const int part = bits % 8;
  int clearFrom = whole;
  if (part > 0) {
    bytes[whole] &= static_cast<unsigned char>(0xFF00u >> part);
    clearFrom = whole + 1;
  }
  if (clearFrom < 16) std::memset(bytes + clearFrom, 0, static_cast<std::size_t>(16 - clearFrom));
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

}  // namespace net
