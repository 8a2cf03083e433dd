// tunnel-echo's packet parser: it answers exactly the packets it should, and
// every reply is a well-formed IPv6 packet with a valid checksum.
//
// Input: one datagram as the companion receives it.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "EchoPacket.h"
#include "FuzzSupport.h"

namespace {

using fuzzing::check;
using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kHeader = 40;

unsigned load16(Bytes b, std::size_t at) {
  return static_cast<unsigned>(b[at] << 8 | b[at + 1]);
}

// RFC 1071 over the pseudo-header and the message, summed in 64 bits and
// folded once at the end; 0 when the message's own checksum field is right.
std::uint16_t referenceChecksum(Bytes source, Bytes destination, std::uint8_t nextHeader,
                                Bytes message) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 16; i += 2) sum += load16(source, i) + load16(destination, i);
  sum += message.size() + nextHeader;
  for (std::size_t i = 0; i < message.size(); ++i) {
    sum += (i % 2 == 0) ? std::uint64_t{message[i]} << 8 : message[i];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::uint16_t productChecksum(Bytes packet, std::uint8_t nextHeader, Bytes message) {
  return echo::upperLayerChecksum(packet.subspan<8, 16>(), packet.subspan<24, 16>(), nextHeader,
                                  message);
}

// Whether tunnel-echo should answer: an IPv6 packet whose payload arrived whole,
// an ICMPv6 echo request or a UDP datagram to port 7 whose length field
// matches, with a checksum that verifies (UDP's never 0).
bool shouldAnswer(Bytes packet) {
  if (packet.size() < kHeader || packet[0] >> 4 != 6) return false;
  const std::size_t payloadLength = load16(packet, 4);
  if (kHeader + payloadLength > packet.size() || payloadLength < 8) return false;
  const Bytes payload = packet.subspan(kHeader, payloadLength);
  const std::uint8_t nextHeader = packet[6];
  const bool valid =
      referenceChecksum(packet.subspan(8, 16), packet.subspan(24, 16), nextHeader, payload) == 0;
  if (nextHeader == 58) return payload[0] == 128 && payload[1] == 0 && valid;
  if (nextHeader == 17) {
    return load16(payload, 4) == payloadLength && load16(payload, 2) == 7 &&
           load16(payload, 6) != 0 && valid;
  }
  return false;
}

bool same(Bytes a, Bytes b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  if (in.size() >= kHeader && kHeader + load16(in, 4) <= in.size()) {
    const Bytes message = in.subspan(kHeader, load16(in, 4));
    check(productChecksum(in, in[6], message) ==
              referenceChecksum(in.subspan(8, 16), in.subspan(24, 16), in[6], message),
          "upperLayerChecksum differs from the reference sum");
  }

  const auto reply = echo::makeReply(in);
  check(reply.has_value() == shouldAnswer(in), "answered what it should not, or the reverse");
  if (!reply) return 0;

  const Bytes out(reply->packet);
  check(out.size() >= kHeader && out[0] >> 4 == 6, "the reply is not an IPv6 packet");
  check(out.size() == kHeader + load16(out, 4), "the reply's payload length is not its size");
  check(load16(out, 4) == load16(in, 4), "the reply's payload length changed");
  check(same(out.subspan(0, 4), in.subspan(0, 4)), "traffic class or flow label changed");
  check(out[6] == in[6] && out[7] == 64, "next header changed or hop limit is not 64");
  check(
      same(out.subspan(8, 16), in.subspan(24, 16)) && same(out.subspan(24, 16), in.subspan(8, 16)),
      "source and destination are not swapped");
  const Bytes payload = out.subspan(kHeader);
  const Bytes request = in.subspan(kHeader, payload.size());
  check(productChecksum(out, out[6], payload) == 0, "the reply's checksum does not verify");
  if (reply->kind == echo::ReplyKind::IcmpEchoReply) {
    check(out[6] == 58 && payload[0] == 129 && payload[1] == 0, "not an ICMPv6 echo reply");
    check(same(payload.subspan(4), request.subspan(4)), "the echo reply's body changed");
  } else {
    check(out[6] == 17, "a UDP echo that is not UDP");
    check(same(payload.subspan(0, 2), request.subspan(2, 2)) &&
              same(payload.subspan(2, 2), request.subspan(0, 2)),
          "UDP ports are not swapped");
    check(same(payload.subspan(4, 2), request.subspan(4, 2)), "the UDP length changed");
    check(load16(payload, 6) != 0, "a UDP checksum of 0 over IPv6");
    check(same(payload.subspan(8), request.subspan(8)), "the UDP data changed");
  }
  return 0;
}
