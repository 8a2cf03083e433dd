#include "hosts/linux/OptionsCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/linux/CommandLine.h"
#include "provider/PacketTunnelProvider.h"

namespace {

// Options as a user writes them, through the same JSON reading as --options.
std::optional<platform::NSDictionary> json(const std::string& text) {
  auto parsed = linuxhost::parseOptionsJson(text);
  EXPECT_TRUE(std::holds_alternative<platform::NSDictionary>(parsed)) << text;
  return std::get<platform::NSDictionary>(parsed);
}

std::string withFour(const std::string& replaced) {
  return "{\"address\": \"fd00::2\", \"prefixLength\": 64, \"mtu\": 1400, " + replaced + "}";
}

TEST(OptionsCheck, RefusesWhatTheStartWouldAndNamesTheKey) {
  const struct {
    std::string options;
    const char* error;  // "": handed over
  } cases[] = {
      {withFour("\"port\": 5000"), ""},
      // The provider's own reading: a whole-number float is that integer.
      {withFour("\"port\": 5000.0"), ""},
      {R"({"address": "fd00::2", "prefixLength": "64", "mtu": 1400, "port": 5})",
       R"(start option "prefixLength" is a string, "64"; it needs a whole number)"},
      {R"({"address": 2, "prefixLength": 64, "mtu": 1400, "port": 5})",
       R"(start option "address" is a whole number, 2; it needs a string)"},
      {withFour("\"port\": 5000.5"),
       R"(start option "port" is a number that is not a whole 64-bit one, 5000.5)"},
      {withFour("\"port\": 18446744073709551615"),
       R"(start option "port" is a number beyond the 64-bit signed range, 18446744073709551615)"},
      {withFour("\"port\": true"), R"(start option "port" is a boolean, true; it needs)"},
      {withFour("\"port\": null"), R"(start option "port" is null, null; it needs)"},
      {withFour("\"port\": [5]"), R"(start option "port" is an array, [5]; it needs)"},
      {R"({"address": "fd00::2", "mtu": 1400, "port": 5})",
       R"(start option "prefixLength" is missing: give it with --prefix-length N)"},
      {withFour("\"port\": 0"), R"(start option "port" is 0: it needs the UDP port, 1 to 65535)"},
      {withFour("\"port\": -1"), R"(start option "port" is -1: it needs)"},
      {withFour("\"port\": 65536"), R"(start option "port" is 65536: it needs)"},
      {withFour("\"port\": 65535"), ""},
      // The settings this host would refuse once the interface exists.
      {R"({"address": "fd00::2/64", "prefixLength": 64, "mtu": 1400, "port": 5})",
       "start options: address fd00::2/64 is not an IPv6 address; give the address alone and "
       "its prefix length in \"prefixLength\" (--prefix-length N)"},
      {R"({"address": "fd00::2", "prefixLength": 129, "mtu": 1400, "port": 5})",
       "start options: prefix length 129 of address fd00::2 is outside 0..128"},
      {R"({"address": "fd00::2", "prefixLength": 64, "mtu": 1279, "port": 5})",
       "start options: MTU 1279 is below IPv6's minimum of 1280"},
      {"{}", "no start options: give --address, --prefix-length, --mtu and --port"},
  };
  for (const auto& c : cases) {
    const auto options = json(c.options);
    const auto check = linuxhost::checkStartOptions(options);
    if (*c.error == '\0') {
      EXPECT_EQ(check.error, "") << c.options;
    } else {
      EXPECT_EQ(check.error.rfind(c.error, 0), 0u) << c.options << "\n" << check.error;
    }
    // Never a second opinion: whatever the provider would stop at is refused here.
    if (!tunnel::readTunnelOptions(options)) {
      EXPECT_NE(check.error, "") << c.options;
    }
  }
  EXPECT_EQ(linuxhost::checkStartOptions(std::nullopt).error.rfind("no start options: ", 0), 0u);
}

TEST(OptionsCheck, UnknownKeysAreHandedOverWithTheNearestKnownOne) {
  const auto check = linuxhost::checkStartOptions(
      json(withFour("\"port\": 5, \"prefix_length\": 48, \"MTU\": 9000, \"comment\": \"x\"")));
  EXPECT_EQ(check.error, "");
  EXPECT_EQ(check.warnings,
            (std::vector<std::string>{
                R"(start option "MTU" is not one the provider reads (did you mean "mtu"?); )"
                "handed over as it is",
                R"(start option "comment" is not one the provider reads (did you mean )"
                R"("port"?); handed over as it is)",
                R"(start option "prefix_length" is not one the provider reads (did you mean )"
                R"("prefixLength"?); handed over as it is)"}));
  const struct {
    const char* typed;
    const char* nearest;
  } typos[] = {{"adress", "address"},
               {"prefix-length", "prefixLength"},
               {"Mtu", "mtu"},
               {"prot", "port"},
               {"prefixlen", "prefixLength"}};
  for (const auto& t : typos) EXPECT_EQ(linuxhost::nearestOptionKey(t.typed), t.nearest) << t.typed;
}

}  // namespace
