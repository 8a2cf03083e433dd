#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "EchoPacket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kHostAddress = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};  // fd00::2
const Bytes kPeerAddress = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // fd00::1

Bytes ipv6(std::uint8_t nextHeader, std::uint8_t hopLimit, const Bytes& source,
           const Bytes& destination, const Bytes& payload) {
  // Sized up front: growing a vector built from a short list trips GCC 12's
  // -Warray-bounds at -O3.
  Bytes packet;
  packet.reserve(8 + source.size() + destination.size() + payload.size());
  for (const std::uint8_t byte :
       {std::uint8_t{0x60}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0},
        static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size()),
        nextHeader, hopLimit}) {
    packet.push_back(byte);
  }
  packet.insert(packet.end(), source.begin(), source.end());
  packet.insert(packet.end(), destination.begin(), destination.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Echo request id 0x1234 seq 1 "abcde" from fd00::2 to fd00::1; the checksums
// were computed independently of the code under test.
Bytes echoRequest() {
  return ipv6(58, 255, kHostAddress, kPeerAddress,
              {128, 0, 0x49, 0xb7, 0x12, 0x34, 0x00, 0x01, 'a', 'b', 'c', 'd', 'e'});
}

// UDP 40000 -> 7 carrying "xyz".
Bytes udpEchoRequest() {
  return ipv6(17, 255, kHostAddress, kPeerAddress,
              {0x9c, 0x40, 0x00, 0x07, 0x00, 0x0b, 0x77, 0x12, 'x', 'y', 'z'});
}

TEST(EchoPacket, EchoRequestGetsTheExactReply) {
  const auto reply = echo::makeReply(echoRequest());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, echo::ReplyKind::IcmpEchoReply);
  EXPECT_EQ(reply->packet,
            ipv6(58, 64, kPeerAddress, kHostAddress,
                 {129, 0, 0x48, 0xb7, 0x12, 0x34, 0x00, 0x01, 'a', 'b', 'c', 'd', 'e'}));
}

TEST(EchoPacket, UdpToTheEchoPortIsSentBack) {
  const auto reply = echo::makeReply(udpEchoRequest());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, echo::ReplyKind::UdpEcho);
  EXPECT_EQ(reply->packet, ipv6(17, 64, kPeerAddress, kHostAddress,
                                {0x00, 0x07, 0x9c, 0x40, 0x00, 0x0b, 0x77, 0x12, 'x', 'y', 'z'}));
}

TEST(EchoPacket, ReplyIsCutToThePayloadLengthTheHeaderStates) {
  Bytes padded = echoRequest();
  padded.insert(padded.end(), {0xaa, 0xbb, 0xcc});
  const auto reply = echo::makeReply(padded);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->packet.size(), echoRequest().size());
}

TEST(EchoPacket, EveryTruncationOfAValidRequestIsDropped) {
  for (const Bytes& whole : {echoRequest(), udpEchoRequest()}) {
    for (std::size_t length = 0; length < whole.size(); ++length) {
      // A copy of exactly `length` bytes, so a read past it is an ASan error.
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_FALSE(echo::makeReply(cut)) << "length " << length;
    }
  }
}

TEST(EchoPacket, MalformedOrForeignPacketsAreDropped) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  auto with = [](Bytes packet, std::size_t offset, std::uint8_t value) {
    packet[offset] = value;
    return packet;
  };
  constexpr std::size_t kIcmp = 40;
  constexpr std::size_t kUdp = 40;
  const Case cases[] = {
      {"IPv4 version nibble", with(echoRequest(), 0, 0x45)},
      {"bad ICMPv6 checksum", with(echoRequest(), kIcmp + 3, 0xb8)},
      {"echo reply, not request", with(echoRequest(), kIcmp, 129)},
      {"nonzero ICMPv6 code", with(echoRequest(), kIcmp + 1, 1)},
      {"payload length beyond the datagram", with(echoRequest(), 5, 14)},
      {"TCP next header", with(echoRequest(), 6, 6)},
      {"UDP to another port", with(udpEchoRequest(), kUdp + 3, 8)},
      {"bad UDP checksum", with(udpEchoRequest(), kUdp + 7, 0x13)},
      {"UDP without checksum", with(with(udpEchoRequest(), kUdp + 6, 0), kUdp + 7, 0)},
      {"UDP length not the payload length", with(udpEchoRequest(), kUdp + 5, 0x0a)},
      {"header only", ipv6(58, 64, kHostAddress, kPeerAddress, {})},
  };
  for (const auto& c : cases) EXPECT_FALSE(echo::makeReply(c.packet)) << c.name;
}

TEST(EchoPacket, ChecksumOfAnOddLengthMessagePadsWithZero) {
  // "xyz" is odd-sized: the last byte counts as the high half of a 16-bit word.
  const Bytes request = udpEchoRequest();
  const Bytes message(request.begin() + 40, request.end());
  Bytes zeroed = message;
  zeroed[6] = zeroed[7] = 0;
  EXPECT_EQ(echo::upperLayerChecksum(std::span<const std::uint8_t, 16>(kHostAddress.data(), 16),
                                     std::span<const std::uint8_t, 16>(kPeerAddress.data(), 16), 17,
                                     zeroed),
            0x7712);
}

}  // namespace
