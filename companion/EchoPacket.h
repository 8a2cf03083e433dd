// What tunnel-echo answers: ICMPv6 echo requests and UDP datagrams to the echo
// port (7), each turned into its reply packet. Everything else is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace echo {

inline constexpr std::uint16_t kEchoPort = 7;

enum class ReplyKind { IcmpEchoReply, UdpEcho };

struct Reply {
  ReplyKind kind;
  std::vector<std::uint8_t> packet;
};

// The reply to one IPv6 packet, or nullopt when the packet is short,
// malformed, carries a wrong checksum, or is not something to echo.
std::optional<Reply> makeReply(std::span<const std::uint8_t> packet);

// The Internet checksum of an upper-layer message over the IPv6 pseudo-header
// (source, destination, length, next header), as it goes into the message's
// checksum field.
std::uint16_t upperLayerChecksum(std::span<const std::uint8_t, 16> source,
                                 std::span<const std::uint8_t, 16> destination,
                                 std::uint8_t nextHeader, std::span<const std::uint8_t> message);

}  // namespace echo
