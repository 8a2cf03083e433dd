#include "hosts/linux/CommandLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

using linuxhost::HostConfig;
using linuxhost::UsageError;
using platform::NSNumber;
using platform::NSOpaque;

linuxhost::CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tunnel-host");
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return linuxhost::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

HostConfig config(std::vector<std::string> args) {
  auto result = parse(args);
  auto* parsed = std::get_if<HostConfig>(&result);
  if (!parsed) {
    ADD_FAILURE() << "not accepted";
    return {};
  }
  return *parsed;
}

const NSNumber* number(const platform::NSDictionary& options, const std::string& key) {
  const auto* value = options.find(key);
  return value ? std::get_if<NSNumber>(value) : nullptr;
}

TEST(CommandLine, NoOptionFlagMeansAbsentOptions) {
  EXPECT_FALSE(config({}).options);
  const HostConfig named = config({"--ifname", "tunx"});
  EXPECT_EQ(named.ifname, "tunx");
  EXPECT_FALSE(named.options);
}

TEST(CommandLine, FlagsBecomeTextAndSignedNumbers) {
  const HostConfig parsed = config({"--address", "fd00::2", "--prefix-length", "64", "--mtu", "-5",
                                    "--port", "9223372036854775807"});
  ASSERT_TRUE(parsed.options);
  const auto& options = *parsed.options;
  EXPECT_EQ(options.count(), 4u);
  EXPECT_EQ(std::get<std::string>(*options.find("address")), "fd00::2");
  EXPECT_EQ(*number(options, "prefixLength"), NSNumber::fromInt64(64));
  EXPECT_EQ(*number(options, "mtu"), NSNumber::fromInt64(-5));
  EXPECT_EQ(*number(options, "port"), NSNumber::fromInt64(INT64_MAX));
  EXPECT_EQ(number(options, "port")->kind(), NSNumber::Kind::Signed);
}

TEST(CommandLine, SomeFlagsGiveOnlyThoseKeys) {
  const HostConfig parsed = config({"--mtu", "1400"});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->count(), 1u);
  EXPECT_EQ(*number(*parsed.options, "mtu"), NSNumber::fromInt64(1400));
}

TEST(CommandLine, JsonValuesKeepTheirKind) {
  const HostConfig parsed =
      config({"--options", R"({"address": "fd00::2", "prefixLength": 64, "mtu": -1,
                       "port": 18446744073709551615, "max": 9223372036854775807,
                       "half": 1.5, "exp": 1e2, "yes": true, "none": null,
                       "list": [1, "a"], "map": {"k": 2}})"});
  ASSERT_TRUE(parsed.options);
  const auto& options = *parsed.options;
  EXPECT_EQ(std::get<std::string>(*options.find("address")), "fd00::2");
  EXPECT_EQ(*number(options, "prefixLength"), NSNumber::fromInt64(64));
  EXPECT_EQ(*number(options, "mtu"), NSNumber::fromInt64(-1));
  EXPECT_EQ(*number(options, "port"), NSNumber::fromUInt64(UINT64_MAX));
  EXPECT_EQ(number(options, "max")->kind(), NSNumber::Kind::Signed);
  EXPECT_EQ(*number(options, "half"), NSNumber::fromDouble(1.5));
  EXPECT_EQ(number(options, "exp")->kind(), NSNumber::Kind::Floating);
  EXPECT_EQ(std::get<NSOpaque>(*options.find("yes")).description, "true");
  EXPECT_EQ(std::get<NSOpaque>(*options.find("none")).description, "null");
  EXPECT_EQ(std::get<NSOpaque>(*options.find("list")).description, R"([1,"a"])");
  EXPECT_EQ(std::get<NSOpaque>(*options.find("map")).description, R"({"k":2})");
}

TEST(CommandLine, EmptyJsonObjectIsPresentButEmpty) {
  const HostConfig parsed = config({"--ifname", "t0", "--options", "{}"});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->count(), 0u);
}

TEST(CommandLine, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--mtu", "abc"},
      {"--mtu", "1.5"},
      {"--mtu", "1e3"},
      {"--mtu", "+5"},
      {"--mtu", " 5"},
      {"--mtu", "0x10"},
      {"--mtu", ""},
      {"--port", "9223372036854775808"},
      {"--prefix-length"},
      {"--options", "{}", "--mtu", "3"},
      {"--address", "fd00::2", "--options", "{}"},
      {"--options", "[1, 2]"},
      {"--options", "\"text\""},
      {"--options", "{\"a\": "},
      {"--ifname", "a-name-far-too-long"},
      {"--bogus"},
      {"stray"},
      {"--relay-port", "0"},
      {"--relay-port", "65536"},
      {"--relay-port", "-1"},
      {"--relay-port", "7x"},
  };
  for (const auto& args : cases) {
    auto result = parse(args);
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    EXPECT_TRUE(std::holds_alternative<UsageError>(result)) << shown;
  }
}

// Left to the parser, the next argument would become the value: the address
// "--prefix-length", and a complaint about "64".
TEST(CommandLine, NothingAfterTheEqualsSignIsRefusedByName) {
  const std::vector<std::vector<std::string>> cases = {
      {"--address=", "--prefix-length", "64", "--mtu", "1400", "--port", "5555"},
      {"--mtu=", "1400"},
      {"--ifname=", "tun0"},
      {"--options=", "{}"},
  };
  for (const auto& args : cases) {
    auto result = parse(args);
    const auto* error = std::get_if<UsageError>(&result);
    ASSERT_NE(error, nullptr) << args[0];
    EXPECT_EQ(error->message,
              args[0] + " has nothing after '='; give the value there, or after a space");
  }
  // After "--" nothing is an option, so nothing is taken for one.
  const auto afterEnd = parse({"--", "--mtu="});
  ASSERT_TRUE(std::holds_alternative<UsageError>(afterEnd));
  EXPECT_EQ(std::get<UsageError>(afterEnd).message.find("has nothing after"), std::string::npos);
  EXPECT_EQ(number(*config({"--mtu=1400"}).options, "mtu")->exactInt64(), 1400);
}

TEST(CommandLine, RelayPortIsTakenWhole) {
  EXPECT_FALSE(config({"--port", "700"}).relayPort);
  EXPECT_EQ(config({"--port", "700", "--relay-port", "701"}).relayPort, 701);
  EXPECT_EQ(config({"--relay-port", "65535"}).relayPort, 65535);
}

// The mode keeps other users off both ends only when neither port is one they may bind.
TEST(CommandLine, RelayPortProblems) {
  const auto withPort = [](std::int64_t port) {
    return std::optional<platform::NSDictionary>(
        platform::NSDictionary{{"address", std::string("fd00::2")},
                               {"prefixLength", NSNumber::fromInt64(64)},
                               {"mtu", NSNumber::fromInt64(1400)},
                               {"port", NSNumber::fromInt64(port)}});
  };
  const struct {
    std::uint16_t relayPort;
    std::optional<platform::NSDictionary> options;
    int unprivilegedStart;
    const char* problem;
  } cases[] = {
      {700, withPort(701), 1024, ""},
      {1023, withPort(1), 1024, ""},
      {700, withPort(701), 600,
       "--relay-port: 700 is a port any user may bind (net.ipv4.ip_unprivileged_port_start is "
       "600); choose one below 600"},
      {700, withPort(5000), 1024,
       "--relay-port: the companion's port 5000 is one any user may bind "
       "(net.ipv4.ip_unprivileged_port_start is 1024); give the companion a port below 1024"},
      {700, withPort(700), 1024, "--relay-port: the same port as the companion's, 700"},
      {700, withPort(70000), 1024, "--relay-port: the start options name no companion port"},
      {700, std::nullopt, 1024, "--relay-port: the start options name no companion port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linuxhost::relayPortProblem(c.relayPort, c.options, c.unprivilegedStart), c.problem);
  }
  const int start = linuxhost::unprivilegedPortStart();
  EXPECT_GE(start, 0);
  EXPECT_LE(start, 65536);
}

// `levels` of nesting in all, the options object being the first.
std::string nestedArrays(std::size_t levels) {
  return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

std::string nestedObjects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i + 1 < levels ? R"({"a":)" : "{";
  return text + std::string(levels, '}');
}

TEST(CommandLine, OptionsNestedDeeperThanTheBoundAreRefusedBeforeParsing) {
  const std::string refusal = "--options: nested deeper than 64 levels";
  const struct {
    std::string json;
    bool accepted;
  } cases[] = {
      {nestedArrays(64), true},
      {nestedObjects(64), true},
      {nestedArrays(65), false},
      {nestedObjects(65), false},
      {nestedArrays(65000), false},
      {nestedObjects(21000), false},
      // Unclosed: refused by depth, not left to a parser that recurses.
      {R"({"a":)" + std::string(100000, '['), false},
      // Brackets inside strings are text, escaped quotes included.
      {R"({"a":"\")" + std::string(200, '[') + R"("})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    auto result = linuxhost::parseOptionsJson(c.json);
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<platform::NSDictionary>(result));
    } else {
      const auto* error = std::get_if<std::string>(&result);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(*error, refusal);
    }
  }
  const auto refused = parse({"--options", nestedArrays(65000)});
  ASSERT_TRUE(std::holds_alternative<UsageError>(refused));
  EXPECT_EQ(std::get<UsageError>(refused).message, refusal);
}

TEST(CommandLine, NestedValuesKeepTheirCompactText) {
  const std::string deepest = std::string(63, '[') + std::string(63, ']');
  const std::string mixed = R"([{"b":[1,{"c":"x\"y"}],"a":null},[],{},[true,-2.5]])";
  const HostConfig parsed = config({"--options", R"({"deep":)" + deepest + R"(,"mixed":)" + mixed +
                                                     R"(,"keys":{"z":1,"y":2}})"});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(std::get<NSOpaque>(*parsed.options->find("deep")).description, deepest);
  EXPECT_EQ(std::get<NSOpaque>(*parsed.options->find("mixed")).description,
            R"([{"a":null,"b":[1,{"c":"x\"y"}]},[],{},[true,-2.5]])");
  EXPECT_EQ(std::get<NSOpaque>(*parsed.options->find("keys")).description, R"({"y":2,"z":1})");
}

TEST(CommandLine, HelpIsRecognised) {
  EXPECT_TRUE(std::holds_alternative<linuxhost::HelpRequested>(parse({"--help"})));
  EXPECT_NE(linuxhost::usageText().find("--options JSON"), std::string::npos);
  EXPECT_NE(linuxhost::usageText().find("--options-file PATH"), std::string::npos);
  // Every signal that stops the tunnel is named.
  for (const char* signal : {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"}) {
    EXPECT_NE(linuxhost::usageText().find(signal), std::string::npos) << signal;
  }
}

TEST(CommandLine, VersionIsRecognised) {
  EXPECT_TRUE(std::holds_alternative<linuxhost::VersionRequested>(parse({"--version"})));
  EXPECT_TRUE(std::regex_match(linuxhost::versionText(),
                               std::regex("tunnel-host [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << linuxhost::versionText();
}

// A private directory with files written on demand, removed with its contents.
class OptionsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "options-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(OptionsFiles, AFileGivesTheSameOptionsAsTheFlag) {
  const std::string json = R"({"address": "fd00::2", "prefixLength": 64, "mtu": 1400,
      "port": 18446744073709551615, "half": 1.5, "list": [1, "a"]})";
  const HostConfig fromFile = config({"--ifname", "t0", "--options-file", write("o.json", json)});
  const HostConfig fromFlag = config({"--options", json});
  ASSERT_TRUE(fromFile.options);
  EXPECT_EQ(fromFile.ifname, "t0");
  EXPECT_EQ(fromFile.options->entries(), fromFlag.options->entries());
  EXPECT_EQ(*number(*fromFile.options, "port"), NSNumber::fromUInt64(UINT64_MAX));
}

TEST_F(OptionsFiles, DashReadsStandardInput) {
  platform::UniqueFd file(::open(write("in.json", R"({"mtu": 1400})").c_str(), O_RDONLY));
  ASSERT_TRUE(file);
  platform::UniqueFd savedStdin(::dup(STDIN_FILENO));
  ASSERT_TRUE(savedStdin);
  ASSERT_EQ(::dup2(file.get(), STDIN_FILENO), STDIN_FILENO);
  auto result = parse({"--options-file", "-"});
  ::dup2(savedStdin.get(), STDIN_FILENO);
  const auto* parsed = std::get_if<HostConfig>(&result);
  ASSERT_NE(parsed, nullptr);
  ASSERT_TRUE(parsed->options);
  EXPECT_EQ(*number(*parsed->options, "mtu"), NSNumber::fromInt64(1400));
}

TEST_F(OptionsFiles, UsageErrorsSayWhatIsWrongAndWhere) {
  const std::string missing = dir_ + "/absent.json";
  const std::string atLimit = "{}" + std::string(linuxhost::kMaxOptionsFileSize - 2, ' ');
  const struct {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  } cases[] = {
      {{"--options-file", missing},
       "--options-file " + missing + ": cannot open: No such file or directory"},
      {{"--options-file", dir_}, "--options-file " + dir_ + ": cannot read: Is a directory"},
      {{"--options-file", write("bad.json", "{\"a\": 1,\n  }")},
       "--options-file " + dir_ + "/bad.json: not valid JSON at line 2, column 3: "},
      {{"--options-file", write("empty.json", "")}, "not valid JSON at line 1, column 1: "},
      {{"--options-file", write("array.json", "[1]")}, "the JSON text is not an object"},
      {{"--options-file", write("deep.json", nestedArrays(65))}, "nested deeper than 64 levels"},
      {{"--options-file", write("nul.json", std::string("{}\0{\"mtu\": 1}", 13))},
       "not valid JSON: a NUL byte at byte 3"},
      {{"--options-file", write("limit.json", atLimit)}, ""},
      {{"--options-file", write("large.json", atLimit + " ")}, "larger than 1 MiB"},
      {{"--options-file", write("ok.json", "{}"), "--options", "{}"}, "excludes"},
      {{"--options-file", write("ok.json", "{}"), "--mtu", "1400"}, "excludes"},
      {{"--port", "1", "--options-file", write("ok.json", "{}")}, "excludes"},
      {{"--options-file"}, "--options-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto result = parse(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<HostConfig>(result));
      continue;
    }
    const auto* error = std::get_if<UsageError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
  }
}

TEST(CommandLine, InvalidOptionsTextNamesLineAndColumn) {
  auto result = parse({"--options", "{\"mtu\": 14x0}"});
  const auto* error = std::get_if<UsageError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find("--options: not valid JSON at line 1, column "), std::string::npos)
      << error->message;
}

// The file the package ships as the documented example must start a tunnel.
TEST(CommandLine, TheExampleOptionsFileHasTheFourOptions) {
  const HostConfig parsed = config({"--options-file", TUNNEL_EXAMPLE_OPTIONS});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->count(), 4u);
  ASSERT_NE(parsed.options->find("address"), nullptr);
  EXPECT_NE(std::get_if<std::string>(parsed.options->find("address")), nullptr);
  for (const char* key : {"prefixLength", "mtu", "port"}) {
    ASSERT_NE(number(*parsed.options, key), nullptr) << key;
    EXPECT_EQ(number(*parsed.options, key)->kind(), NSNumber::Kind::Signed) << key;
  }
}

}  // namespace
