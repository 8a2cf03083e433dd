// net::networkAddress against a computation of its own: every prefix length of
// the int64 range, any text (embedded NULs included).
//
// Input: 8 bytes of prefix length (little-endian), the rest is the address text.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "net/NetworkAddress.h"

namespace {

// Keeps `bits` leading bits: each byte gets a mask of the bits of it that lie
// inside the prefix, worked out from the byte's own bit range.
std::string expectedNetwork(const std::string& address, std::int64_t prefixLength) {
  if (address.find('\0') != std::string::npos) return address;
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return address;
  const std::int64_t bits = prefixLength < 0 ? 0 : prefixLength > 128 ? 128 : prefixLength;
  for (int i = 0; i < 16; ++i) {
    unsigned mask = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (i * 8 + bit < bits) mask |= 0x80u >> bit;
    }
    bytes[i] = static_cast<unsigned char>(bytes[i] & mask);
  }
  char text[INET6_ADDRSTRLEN];
  fuzzing::check(::inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr,
                 "inet_ntop refused 16 bytes");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::ByteReader in(data, size);
  const auto prefixLength = in.raw<std::int64_t>();
  const std::string address(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 8),
                            size - std::min<std::size_t>(size, 8));
  const std::string network = net::networkAddress(address, prefixLength);
  fuzzing::check(network == expectedNetwork(address, prefixLength),
                 "networkAddress differs from the reference computation");
  // A network is its own network.
  fuzzing::check(net::networkAddress(network, prefixLength) == network,
                 "networkAddress is not idempotent");
  return 0;
}
