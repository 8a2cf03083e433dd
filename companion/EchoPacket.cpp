#include "EchoPacket.h"

#include <algorithm>

namespace echo {

namespace {

constexpr std::size_t kIPv6HeaderLength = 40;
constexpr std::size_t kSourceOffset = 8;
constexpr std::size_t kDestinationOffset = 24;
constexpr std::uint8_t kNextHeaderIcmpv6 = 58;
constexpr std::uint8_t kNextHeaderUdp = 17;
constexpr std::uint8_t kEchoRequest = 128;
constexpr std::uint8_t kEchoReply = 129;
constexpr std::uint8_t kReplyHopLimit = 64;

std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint32_t sum16(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += load16(bytes.data() + i);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i]) << 8;
  return sum;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The upper-layer checksum over the packet's own addresses and payload.
std::uint16_t packetChecksum(const std::vector<std::uint8_t>& packet, std::uint8_t nextHeader) {
  return upperLayerChecksum(
      std::span<const std::uint8_t, 16>(packet.data() + kSourceOffset, 16),
      std::span<const std::uint8_t, 16>(packet.data() + kDestinationOffset, 16), nextHeader,
      std::span<const std::uint8_t>(packet.data() + kIPv6HeaderLength,
                                    packet.size() - kIPv6HeaderLength));
}

// The message with its checksum field in place sums to all ones when intact.
bool checksumValid(const std::vector<std::uint8_t>& packet, std::uint8_t nextHeader) {
  return packetChecksum(packet, nextHeader) == 0;
}

void swapAddresses(std::vector<std::uint8_t>& packet) {
  std::swap_ranges(packet.begin() + kSourceOffset, packet.begin() + kDestinationOffset,
                   packet.begin() + kDestinationOffset);
  packet[7] = kReplyHopLimit;
}

void writeChecksum(std::vector<std::uint8_t>& packet, std::uint8_t nextHeader,
                   std::size_t fieldOffset) {
  store16(packet.data() + fieldOffset, 0);
  std::uint16_t checksum = packetChecksum(packet, nextHeader);
  // For UDP over IPv6 a zero checksum means "none", which IPv6 forbids.
  if (nextHeader == kNextHeaderUdp && checksum == 0) checksum = 0xffff;
  store16(packet.data() + fieldOffset, checksum);
}

}  // namespace

std::uint16_t upperLayerChecksum(std::span<const std::uint8_t, 16> source,
                                 std::span<const std::uint8_t, 16> destination,
                                 std::uint8_t nextHeader, std::span<const std::uint8_t> message) {
  std::uint32_t sum = 0;
  sum = sum16(source, sum);
  sum = sum16(destination, sum);
  const auto length = static_cast<std::uint32_t>(message.size());
  sum += length >> 16;
  sum += length & 0xffff;
  sum += nextHeader;
  // Partial sums stay far below 2^32 for any message an IPv6 packet can carry.
  sum = fold(sum16(message, fold(sum)));
  return static_cast<std::uint16_t>(~sum);
}

std::optional<Reply> makeReply(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kIPv6HeaderLength || (datagram[0] >> 4) != 6) return std::nullopt;
  const std::size_t payloadLength = load16(datagram.data() + 4);
  // A payload longer than what arrived is a truncated packet; bytes beyond it are padding.
  if (kIPv6HeaderLength + payloadLength > datagram.size()) return std::nullopt;
  std::vector<std::uint8_t> packet(
      datagram.begin(),
      datagram.begin() + static_cast<std::ptrdiff_t>(kIPv6HeaderLength + payloadLength));
  std::uint8_t* payload = packet.data() + kIPv6HeaderLength;
  const std::uint8_t nextHeader = packet[6];

  if (nextHeader == kNextHeaderIcmpv6) {
    if (payloadLength < 8 || payload[0] != kEchoRequest || payload[1] != 0) return std::nullopt;
    if (!checksumValid(packet, nextHeader)) return std::nullopt;
    swapAddresses(packet);
    payload[0] = kEchoReply;
    writeChecksum(packet, nextHeader, kIPv6HeaderLength + 2);
    return Reply{ReplyKind::IcmpEchoReply, std::move(packet)};
  }

  if (nextHeader == kNextHeaderUdp) {
    if (payloadLength < 8 || load16(payload + 4) != payloadLength) return std::nullopt;
    if (load16(payload + 2) != kEchoPort) return std::nullopt;
    if (load16(payload + 6) == 0 || !checksumValid(packet, nextHeader)) return std::nullopt;
    swapAddresses(packet);
    std::swap_ranges(payload, payload + 2, payload + 2);
    writeChecksum(packet, nextHeader, kIPv6HeaderLength + 6);
    return Reply{ReplyKind::UdpEcho, std::move(packet)};
  }
  return std::nullopt;
}

}  // namespace echo
