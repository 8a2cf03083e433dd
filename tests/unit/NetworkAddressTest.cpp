#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "net/NetworkAddress.h"

namespace {

TEST(NetworkAddressTest, KnownAddressesAndPrefixes) {
  struct Case {
    const char* address;
    std::int64_t prefix;
    const char* expected;
  };
  const Case cases[] = {
      {"fd00:1:2:3:4:5:6:7", 64, "fd00:1:2:3::"},
      {"fd00:1:2:3:4:5:6:7", 48, "fd00:1:2::"},
      {"fd00:1:2:3:4:5:6:7", 0, "::"},
      {"fd00::3", 127, "fd00::2"},
      {"ffff:ffff::", 1, "8000::"},
      {"fd00:1:2:3fff::", 60, "fd00:1:2:3ff0::"},
      {"fd00:1:2:3:4:5:6:abcd", 120, "fd00:1:2:3:4:5:6:ab00"},
      {"FD00:0:0:0:0:0:0:1", 128, "fd00::1"},
      {"::ffff:192.0.2.1", 128, "::ffff:192.0.2.1"},
      // Not IPv6 texts: handed back as they came, whatever the prefix length.
      {"10.0.0.1", 8, "10.0.0.1"},
      {"fd00::1/64", 64, "fd00::1/64"},
      {"", 64, ""},
      {" fd00::1", 64, " fd00::1"},
      {"not an address", -5, "not an address"},
      {"fd00::1", 128, "fd00::1"},
      // Out of range prefix lengths are held within 0 to 128.
      {"fd00:1:2:3:4:5:6:7", -1, "::"},
      {"fd00:1:2:3:4:5:6:7", INT64_MIN, "::"},
      {"fd00:1:2:3:4:5:6:7", 129, "fd00:1:2:3:4:5:6:7"},
      {"fd00:1:2:3:4:5:6:7", INT64_MAX, "fd00:1:2:3:4:5:6:7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::networkAddress(c.address, c.prefix), c.expected)
        << c.address << " / " << c.prefix;
  }
}

TEST(NetworkAddressTest, TextWithEmbeddedNulIsNotAnAddress) {
  const std::string text("fd00::1\0junk", 12);
  EXPECT_EQ(net::networkAddress(text, 64), text);
}

// Independent check: a 128-bit mask built bit by bit, compared over many addresses.
TEST(NetworkAddressTest, MatchesBitMaskForRandomAddressesAndEveryPrefix) {
  std::mt19937_64 random(20261216);
  for (int round = 0; round < 200; ++round) {
    std::array<unsigned char, 16> bytes{};
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), text, sizeof text), nullptr);
    for (int prefix = 0; prefix <= 128; ++prefix) {
      std::array<unsigned char, 16> masked{};
      for (int bit = 0; bit < prefix; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        masked[bit / 8] = static_cast<unsigned char>(masked[bit / 8] | (bytes[bit / 8] & mask));
      }
      char expected[INET6_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET6, masked.data(), expected, sizeof expected), nullptr);
      ASSERT_EQ(net::networkAddress(text, prefix), expected) << text << "/" << prefix;
    }
  }
}

}  // namespace
