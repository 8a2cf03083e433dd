#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Log.h"
#include "platform/NSError.h"
#include "platform/Object.h"

namespace {

using platform::NSNumber;

TEST(NSNumberTest, ExactSignedIntegerFollowsHowTheNumberWasMade) {
  struct Case {
    NSNumber number;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {NSNumber::fromInt64(-5), -5},
      {NSNumber::fromInt64(INT64_MIN), INT64_MIN},
      {NSNumber::fromUInt64(900), 900},
      {NSNumber::fromUInt64(static_cast<std::uint64_t>(INT64_MAX)), INT64_MAX},
      {NSNumber::fromUInt64(static_cast<std::uint64_t>(INT64_MAX) + 1), std::nullopt},
      {NSNumber::fromDouble(900.0), 900},
      {NSNumber::fromDouble(-0.0), 0},
      {NSNumber::fromDouble(900.5), std::nullopt},
      {NSNumber::fromDouble(9223372036854775808.0), std::nullopt},
      {NSNumber::fromDouble(-9223372036854775808.0), INT64_MIN},
      {NSNumber::fromDouble(1e300), std::nullopt},
      {NSNumber::fromDouble(std::numeric_limits<double>::infinity()), std::nullopt},
      {NSNumber::fromDouble(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.number.exactInt64(), c.expected) << c.number.description();
  }
}

TEST(NSDictionaryTest, DescriptionShowsEveryKeyWithItsValueOnOneLine) {
  platform::NSDictionary empty;
  EXPECT_EQ(empty.description(), "{}");

  platform::NSDictionary options{
      {"address", std::string("fd00::2")},
      {"mtu", NSNumber::fromDouble(900.5)},
      {"port", NSNumber::fromUInt64(18446744073709551615ull)},
      {"prefixLength", NSNumber::fromInt64(-64)},
      {"blob", platform::NSData{0x01, 0xab}},
      {"flag", platform::NSOpaque{"1"}},
      {"odd key", std::string("line\nbreak \"quoted\"")},
  };
  EXPECT_EQ(options.description(),
            "{address = \"fd00::2\"; blob = {length = 2, bytes = 0x01ab}; flag = 1; mtu = 900.5; "
            "\"odd key\" = \"line\\nbreak \\\"quoted\\\"\"; port = 18446744073709551615; "
            "prefixLength = -64;}");
}

TEST(NSErrorTest, DescriptionNamesDomainCodeAndUserInformation) {
  auto error = platform::makeError("PacketTunnel", 3, "connect() failed: Invalid argument");
  EXPECT_EQ(error->localizedDescription(), "connect() failed: Invalid argument");
  EXPECT_EQ(error->description(),
            "Error Domain=PacketTunnel Code=3 \"connect() failed: Invalid argument\" "
            "UserInfo={NSLocalizedDescription=connect() failed: Invalid argument}");
  EXPECT_EQ(error->userInfo().count(), 1u);
}

TEST(LogTest, ChannelIsMadeOnceWithTheBundleIdentifierAndCategory) {
  const platform::OSLog& log = platform::tunnelLog();
  EXPECT_EQ(&log, &platform::tunnelLog());
  EXPECT_EQ(log.subsystem(), TUNNEL_BUNDLE_ID);
  EXPECT_EQ(log.category(), "tunnel");
  EXPECT_NE(log.subsystem().find('.'), std::string::npos);
}

TEST(LogTest, CaptureKeepsMessagesUnchangedAndInOrder) {
  platform::LogCapture capture;
  platform::logLine("[stopTunnel] reason=1");
  platform::logLine("with\nnewline");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"[stopTunnel] reason=1", "with\nnewline"}));
}

TEST(LogTest, LineEscapingKeepsOneMessageOnOneLine) {
  EXPECT_EQ(platform::escapeForLogLine("plain [tag] text: 42"), "plain [tag] text: 42");
  EXPECT_EQ(platform::escapeForLogLine("a\nfake line\r\t\x01\\"), "a\\nfake line\\r\\t\\x01\\\\");
}

}  // namespace
