// The tunnel-host command line: which interface to open and which options the
// start entry point receives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Object.h"

namespace linuxhost {

struct HostConfig {
  std::string ifname;  // empty: the kernel picks the name
  // nullopt when no option flag was given at all.
  std::optional<platform::NSDictionary> options;
  // --companion-user: traffic is held while a socket of anyone else is seen at the port.
  std::optional<uid_t> companionUser;
  // --relay-port: the relay's socket is bound to 127.0.0.1 at this port.
  std::optional<std::uint16_t> relayPort;
  // --background: return once the tunnel is up, leaving a process to serve it.
  bool background = false;
};

struct UsageError {
  std::string message;
};

struct HelpRequested {};
struct VersionRequested {};

using CommandLine = std::variant<HostConfig, UsageError, HelpRequested, VersionRequested>;

// Reads --options-file (its "-" being standard input) while parsing.
CommandLine parseCommandLine(int argc, const char* const* argv);
std::string usageText();
// "tunnel-host VERSION", the project's version.
std::string versionText();

// The most --options-file reads; a larger file is refused rather than cut.
inline constexpr std::size_t kMaxOptionsFileSize = 1024 * 1024;

// The whole content of an options file ("-": standard input), at most
// kMaxOptionsFileSize bytes; an error naming the file when it cannot be had.
std::variant<std::string, UsageError> readOptionsFile(const std::string& path);

// How deep --options may nest arrays and objects, the options object itself
// being level 1; deeper text is refused before it is parsed.
inline constexpr std::size_t kMaxOptionsDepth = 64;

// A JSON object as an options dictionary; the error text, starting with
// `source` (where the text came from), when it is not one.
std::variant<platform::NSDictionary, std::string> parseOptionsJson(
    std::string_view text, std::string_view source = "--options");

// A user name, or a whole decimal uid, as the uid; an error naming the
// option when there is no such user.
std::variant<uid_t, UsageError> resolveCompanionUser(const std::string& text);

// The lowest port any user may bind in this network namespace
// (net.ipv4.ip_unprivileged_port_start), 1024 where the kernel has no such setting.
int unprivilegedPortStart();

// Why --relay-port cannot keep other users from both ends of the relay with
// these start options, or "" when it can: both ports below `unprivilegedStart`.
std::string relayPortProblem(std::uint16_t relayPort,
                             const std::optional<platform::NSDictionary>& options,
                             int unprivilegedStart);

// A whole decimal signed 64-bit integer, nothing before or after it.
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace linuxhost
