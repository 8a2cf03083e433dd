// The link watch's netlink parser: whatever a datagram holds, it reads
// nothing past its end, and a datagram cut short gives the events of the
// messages it still holds whole, as the whole datagram gives them.
//
// Input: the watched interface's index (one byte), where to cut (two bytes,
// little-endian, taken modulo the datagram's size + 1), then the datagram.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "hosts/linux/LinkWatch.h"

namespace {

using fuzzing::check;
using linuxhost::InterfaceEvent;

bool same(const InterfaceEvent& a, const InterfaceEvent& b) {
  return a.kind == b.kind && a.up == b.up && a.name == b.name && a.moved == b.moved &&
         a.address == b.address && a.prefixLength == b.prefixLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::ByteReader reader(data, size);
  const unsigned ifindex = reader.byte();
  const std::size_t cutAt = reader.raw<std::uint16_t>();
  const std::size_t header = std::min<std::size_t>(size, 3);
  // A copy of its own, so reading a byte past the datagram is caught.
  const std::vector<std::uint8_t> datagram(data + header, data + size);
  const auto all = linuxhost::parseInterfaceEvents(datagram.data(), datagram.size(), ifindex);
  const std::size_t cut = cutAt % (datagram.size() + 1);
  const std::vector<std::uint8_t> shorter(datagram.begin(),
                                          datagram.begin() + static_cast<std::ptrdiff_t>(cut));
  const auto some = linuxhost::parseInterfaceEvents(shorter.data(), shorter.size(), ifindex);
  check(some.size() <= all.size(), "a datagram cut short gave more events");
  check(std::equal(some.begin(), some.end(), all.begin(), same),
        "a datagram cut short gave other events than the whole");
  for (const auto& event : all) {
    check(event.prefixLength >= 0 && event.prefixLength <= 255, "prefix length out of range");
  }
  return 0;
}
