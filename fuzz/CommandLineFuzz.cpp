// The tunnel-host command line: parsed the same way twice, an accepted
// interface name is usable, and what an accepted command line says reads
// back unchanged from a command line written from it.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "OptionsJson.h"
#include "hosts/linux/CommandLine.h"

namespace {

using fuzzing::check;
using linuxhost::CommandLine;
using linuxhost::HostConfig;

constexpr std::size_t kMaxArguments = 32;

CommandLine parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{"tunnel-host"};
  for (const auto& a : arguments) argv.push_back(a.c_str());
  return linuxhost::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

bool sameResult(const CommandLine& a, const CommandLine& b) {
  if (a.index() != b.index()) return false;
  if (const auto* config = std::get_if<HostConfig>(&a)) {
    const auto& other = std::get<HostConfig>(b);
    return config->ifname == other.ifname &&
           config->options.has_value() == other.options.has_value() &&
           (!config->options || config->options->entries() == other.options->entries());
  }
  if (const auto* usage = std::get_if<linuxhost::UsageError>(&a)) {
    return usage->message == std::get<linuxhost::UsageError>(b).message;
  }
  return true;
}

// Options the four flags can give: an address text without NUL, signed numbers.
bool flagShaped(const platform::NSDictionary& options) {
  if (options.count() == 0) return false;  // no flag at all means no options
  for (const auto& [key, value] : options.entries()) {
    if (key == "address") {
      const auto* text = std::get_if<platform::NSString>(&value);
      if (!text || text->find('\0') != std::string::npos) return false;
    } else if (key == "prefixLength" || key == "mtu" || key == "port") {
      const auto* number = std::get_if<platform::NSNumber>(&value);
      if (!number || number->kind() != platform::NSNumber::Kind::Signed) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A command line that says exactly what `config` says.
std::vector<std::string> commandLineFor(const HostConfig& config) {
  std::vector<std::string> arguments;
  if (!config.ifname.empty()) arguments.push_back("--ifname=" + config.ifname);
  if (!config.options) return arguments;
  if (!flagShaped(*config.options)) {
    arguments.push_back("--options=" + fuzzing::optionsAsJson(*config.options));
    return arguments;
  }
  for (const auto& [key, value] : config.options->entries()) {
    if (key == "address") {
      // "--address=" with nothing after it is refused: an empty text goes apart.
      const auto& text = std::get<platform::NSString>(value);
      if (text.empty()) {
        arguments.insert(arguments.end(), {"--address", ""});
      } else {
        arguments.push_back("--address=" + text);
      }
    } else {
      const std::string flag = key == "prefixLength" ? "--prefix-length" : "--" + key;
      arguments.push_back(flag + "=" + std::get<platform::NSNumber>(value).description());
    }
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  if (size > 0) {
    arguments.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != 0) {
        arguments.back() += static_cast<char>(data[i]);
      } else if (arguments.size() < kMaxArguments) {
        arguments.emplace_back();
      } else {
        break;
      }
    }
  }

  const CommandLine result = parse(arguments);
  check(sameResult(result, parse(arguments)), "the same command line parsed differently");

  if (const auto* usage = std::get_if<linuxhost::UsageError>(&result)) {
    check(!usage->message.empty(), "a usage error without a message");
    return 0;
  }
  const auto* config = std::get_if<HostConfig>(&result);
  if (!config) return 0;
  check(config->ifname.size() < 16 && config->ifname.find_first_of("/ \t\n:") == std::string::npos,
        "an unusable interface name was accepted");
  check(sameResult(result, parse(commandLineFor(*config))),
        "an accepted command line does not read back from one written from it");
  return 0;
}
