#include "hosts/linux/CommandLine.h"

#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "provider/PacketTunnelProvider.h"

namespace linuxhost {

namespace {

struct Flags {
  std::string ifname;
  std::string address;
  std::string prefixLength;
  std::string mtu;
  std::string port;
  std::string json;
  std::string file;
  std::string companionUser;
  std::string relayPort;
  bool version = false;
  bool background = false;
};

struct Options {
  CLI::Option* ifname = nullptr;
  CLI::Option* address = nullptr;
  CLI::Option* prefixLength = nullptr;
  CLI::Option* mtu = nullptr;
  CLI::Option* port = nullptr;
  CLI::Option* json = nullptr;
  CLI::Option* file = nullptr;
  CLI::Option* companionUser = nullptr;
  CLI::Option* relayPort = nullptr;
};

// Numbers are taken as text and converted here, so that exactly the whole
// decimal integers are accepted whatever CLI11's own conversions allow. The
// usage text is written by hand (usageText), so no descriptions here.
void describe(CLI::App& app, Flags& flags, Options& options) {
  app.set_help_flag("--help,-h");
  options.ifname = app.add_option("--ifname", flags.ifname);
  options.address = app.add_option("--address", flags.address);
  options.prefixLength = app.add_option("--prefix-length", flags.prefixLength);
  options.mtu = app.add_option("--mtu", flags.mtu);
  options.port = app.add_option("--port", flags.port);
  options.json = app.add_option("--options", flags.json);
  options.file = app.add_option("--options-file", flags.file);
  options.companionUser = app.add_option("--companion-user", flags.companionUser);
  options.relayPort = app.add_option("--relay-port", flags.relayPort);
  app.add_flag("--version", flags.version);
  app.add_flag("--background", flags.background);
  for (CLI::Option* flag :
       {options.address, options.prefixLength, options.mtu, options.port, options.json}) {
    options.file->excludes(flag);
  }
  for (CLI::Option* flag : {options.address, options.prefixLength, options.mtu, options.port}) {
    options.json->excludes(flag);
  }
}

// Only consulted once the DOM parser has refused the text: a second pass that
// keeps the parser's own account of where and why.
class ErrorLocator : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // "[json.exception.parse_error.101] parse error at line 2, column 3: why"
    const std::string text = error.what();
    const std::string marker = "parse error at ";
    const auto at = text.find(marker);
    where = at == std::string::npos ? text : text.substr(at + marker.size());
    return false;
  }
  std::string where;
};

std::string optionsFileName(const std::string& path) {
  return "--options-file " + (path == "-" ? std::string("(standard input)") : path);
}

std::string describeParseError(std::string_view text) {
  ErrorLocator locator;
  nlohmann::json::sax_parse(text.begin(), text.end(), &locator);
  return locator.where.empty() ? std::string() : " at " + locator.where;
}

std::string scalarText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The compact JSON text of a value, as dump() writes it, but with a stack of
// its own: dump() recurses once per level of nesting.
std::string compactText(const nlohmann::json& root) {
  struct Frame {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
  };
  std::string text;
  std::vector<Frame> stack;
  const auto enter = [&](const nlohmann::json& value) {
    if (value.is_array() || value.is_object()) {
      text += value.is_array() ? '[' : '{';
      stack.push_back({&value, value.cbegin()});
    } else {
      text += scalarText(value);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const nlohmann::json& container = *frame.value;
    if (frame.next == container.cend()) {
      text += container.is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (frame.next != container.cbegin()) text += ',';
    const auto element = frame.next++;
    if (container.is_object()) text += scalarText(nlohmann::json(element.key())) + ':';
    enter(*element);  // may grow the stack: `frame` is not used after this
  }
  return text;
}

platform::NSObject jsonValue(const nlohmann::json& value) {
  using platform::NSNumber;
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return NSNumber::fromInt64(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return NSNumber::fromInt64(static_cast<std::int64_t>(u));
      }
      return NSNumber::fromUInt64(u);
    }
    case nlohmann::json::value_t::number_float:
      return NSNumber::fromDouble(value.get<double>());
    default:
      // Booleans, nulls, arrays and objects keep only their JSON text.
      return platform::NSOpaque{compactText(value)};
  }
}

// Whether a JSON text nests arrays and objects deeper than kMaxOptionsDepth (the
// options object itself is level 1). Counted before anything recurses on the
// text; whether it is JSON at all is left to the parser.
bool nestedTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxOptionsDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// CLI11 reads "--mtu=" as "--mtu" and takes the next argument as its value,
// so "--address= --prefix-length 64" would make "--prefix-length" the
// address and end in a complaint about "64".
std::optional<UsageError> emptyValueAfterEquals(int argc, const char* const* argv,
                                                const CLI::App& app) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;  // what follows is no option
    if (!argument.starts_with("--") || !argument.ends_with('=')) continue;
    const CLI::Option* option =
        app.get_option_no_throw(std::string(argument.substr(0, argument.size() - 1)));
    if (option && option->get_items_expected_min() > 0) {
      return UsageError{std::string(argument) +
                        " has nothing after '='; give the value there, or after a space"};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, 10);
  if (text.empty() || error != std::errc{} || end != last) return std::nullopt;
  return value;
}

std::variant<uid_t, UsageError> resolveCompanionUser(const std::string& text) {
  const std::string option = "--companion-user: ";
  if (text.empty()) return UsageError{option + "an empty user name"};
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    const auto uid = parseInt64(text);
    // (uid_t)-1 is no user: the kernel's "unchanged".
    if (!uid || *uid < 0 || *uid >= static_cast<std::int64_t>(static_cast<uid_t>(-1))) {
      return UsageError{option + "not a uid: " + text};
    }
    return static_cast<uid_t>(*uid);
  }
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < 64 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) {
      return UsageError{option + "cannot look up user " + text + ": " +
                        platform::systemErrorText(error)};
    }
    if (!found) return UsageError{option + "no such user: " + text};
    return found->pw_uid;
  }
}

int unprivilegedPortStart() {
  platform::UniqueFd file(
      ::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_RDONLY | O_CLOEXEC));
  char text[16] = {};
  const ssize_t n = file ? ::read(file.get(), text, sizeof text - 1) : -1;
  std::string_view value(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  const auto start = parseInt64(value);
  // Kernels before the setting had the fixed 1024.
  if (!start || *start < 0 || *start > 65536) return 1024;
  return static_cast<int>(*start);
}

std::string relayPortProblem(std::uint16_t relayPort,
                             const std::optional<platform::NSDictionary>& options,
                             int unprivilegedStart) {
  const std::string start = std::to_string(unprivilegedStart);
  const std::string setting = " (net.ipv4.ip_unprivileged_port_start is " + start + ")";
  const std::string option = "--relay-port: ";
  if (relayPort >= unprivilegedStart) {
    return option + std::to_string(relayPort) + " is a port any user may bind" + setting +
           "; choose one below " + start;
  }
  const auto read = tunnel::readTunnelOptions(options);
  if (!read || read->port < 1 || read->port > 65535) {
    return option + "the start options name no companion port";
  }
  if (read->port == relayPort) {
    return option + "the same port as the companion's, " + std::to_string(relayPort);
  }
  if (read->port >= unprivilegedStart) {
    return option + "the companion's port " + std::to_string(read->port) +
           " is one any user may bind" + setting + "; give the companion a port below " + start;
  }
  return {};
}

std::variant<platform::NSDictionary, std::string> parseOptionsJson(std::string_view text,
                                                                   std::string_view source) {
  const std::string prefix = std::string(source) + ": ";
  // The parser takes a NUL byte for the end of the text, and would accept
  // whatever object came before it, ignoring the rest of a file.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return prefix + "not valid JSON: a NUL byte at byte " + std::to_string(nul + 1);
  }
  if (nestedTooDeep(text)) {
    return prefix + "nested deeper than " + std::to_string(kMaxOptionsDepth) + " levels";
  }
  const nlohmann::json document =
      nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return prefix + "not valid JSON" + describeParseError(text);
  if (!document.is_object()) return prefix + "the JSON text is not an object";
  platform::NSDictionary options;
  for (const auto& [key, value] : document.items()) options.set(key, jsonValue(value));
  return options;
}

std::variant<std::string, UsageError> readOptionsFile(const std::string& path) {
  const bool standardInput = path == "-";
  const std::string name = optionsFileName(path);
  platform::UniqueFd owned;
  if (!standardInput) {
    owned.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) return UsageError{name + ": cannot open: " + platform::systemErrorText(errno)};
  }
  const int fd = standardInput ? STDIN_FILENO : owned.get();
  // One byte beyond the bound tells a file that is too large from one that fits.
  std::string text(kMaxOptionsFileSize + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UsageError{name + ": cannot read: " + platform::systemErrorText(errno)};
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > kMaxOptionsFileSize) {
    return UsageError{name + ": larger than " +
                      std::to_string(kMaxOptionsFileSize / (1024 * 1024)) + " MiB"};
  }
  text.resize(length);
  return text;
}

std::string versionText() {
  return "tunnel-host " TUNNEL_VERSION "\n";
}

std::string usageText() {
  return R"(Usage: tunnel-host [--background] [--ifname NAME] [--address TEXT] [--prefix-length N]
                   [--mtu N] [--port N] [--relay-port N] [--companion-user USER]
       tunnel-host [--background] [--ifname NAME] [--relay-port N] [--companion-user USER]
                   --options JSON
       tunnel-host [--background] [--ifname NAME] [--relay-port N] [--companion-user USER]
                   --options-file PATH
       tunnel-host --version

Runs the packet tunnel provider on a Linux TUN interface.

  --ifname NAME        name of the TUN interface (default: the kernel picks one)
  --address TEXT       start option "address": IPv6 address of the interface
  --prefix-length N    start option "prefixLength"
  --mtu N              start option "mtu"
  --port N             start option "port": UDP port of the companion on 127.0.0.1
  --options JSON       every start option from one JSON object (not with the four above)
  --options-file PATH  the same JSON object read from a file, "-" for standard input
                       (at most 1 MiB; not with --options or the four above)
  --companion-user USER  hold traffic while a check sees a socket of another user than
                       USER (name or uid) at the companion's port, or none; checks poll,
                       so a socket that lives between two of them is not seen
  --relay-port N       bind the relay's socket to 127.0.0.1:N before it connects, so the
                       companion can tell the relay by its source port; N and --port must
                       lie below net.ipv4.ip_unprivileged_port_start (CAP_NET_BIND_SERVICE)
  --background         return once the tunnel is up, leaving a process to serve it:
                       exit 0 with its PID on standard output, or with the exit status
                       of a start that failed (its lines on standard error first)
  --version            print the version and exit
  -h, --help           print this help and exit

Each start option is checked before anything is made: a missing, mistyped or
out-of-range one is named, and tunnel-host exits 2.
SIGINT, SIGTERM, SIGHUP or SIGQUIT stops the tunnel, SIGUSR1 puts it to sleep,
SIGUSR2 wakes it.
)";
}

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CLI::App app{"", "tunnel-host"};
  Flags flags;
  Options options;
  describe(app, flags, options);
  if (auto refused = emptyValueAfterEquals(argc, argv, app)) return std::move(*refused);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return HelpRequested{};
  } catch (const CLI::ParseError& e) {
    return UsageError{e.what()};
  }
  if (flags.version) return VersionRequested{};

  HostConfig config;
  config.background = flags.background;
  if (options.ifname->count() > 0) {
    if (flags.ifname.empty()) return UsageError{"--ifname: an empty interface name"};
    if (flags.ifname.size() >= IFNAMSIZ) {
      return UsageError{"--ifname: " + flags.ifname + " is " + std::to_string(flags.ifname.size()) +
                        " bytes long; an interface name has at most " +
                        std::to_string(IFNAMSIZ - 1)};
    }
    if (flags.ifname.find_first_of("/ \t\n:") != std::string::npos) {
      return UsageError{"--ifname: not a usable interface name: " + flags.ifname +
                        " (no '/', ':' or white space in it)"};
    }
    config.ifname = flags.ifname;
  }
  if (options.companionUser->count() > 0) {
    auto user = resolveCompanionUser(flags.companionUser);
    if (auto* error = std::get_if<UsageError>(&user)) return std::move(*error);
    config.companionUser = std::get<uid_t>(user);
  }

  if (options.relayPort->count() > 0) {
    const auto port = parseInt64(flags.relayPort);
    if (!port || *port < 1 || *port > 65535) {
      return UsageError{"--relay-port: not a port from 1 to 65535: " + flags.relayPort};
    }
    config.relayPort = static_cast<std::uint16_t>(*port);
  }

  if (options.file->count() > 0 || options.json->count() > 0) {
    std::string text = flags.json;
    std::string source = "--options";
    if (options.file->count() > 0) {
      auto read = readOptionsFile(flags.file);
      if (auto* error = std::get_if<UsageError>(&read)) return std::move(*error);
      text = std::get<std::string>(std::move(read));
      source = optionsFileName(flags.file);
    }
    auto parsed = parseOptionsJson(text, source);
    if (auto* error = std::get_if<std::string>(&parsed)) return UsageError{*error};
    config.options = std::get<platform::NSDictionary>(std::move(parsed));
    return config;
  }

  const bool anyFlag = options.address->count() + options.prefixLength->count() +
                           options.mtu->count() + options.port->count() >
                       0;
  if (!anyFlag) return config;

  platform::NSDictionary dictionary;
  if (options.address->count() > 0) dictionary.set("address", flags.address);
  const struct {
    CLI::Option* option;
    const std::string& text;
    const char* key;
  } numbers[] = {{options.prefixLength, flags.prefixLength, "prefixLength"},
                 {options.mtu, flags.mtu, "mtu"},
                 {options.port, flags.port, "port"}};
  for (const auto& number : numbers) {
    if (number.option->count() == 0) continue;
    const auto value = parseInt64(number.text);
    if (!value) {
      return UsageError{number.option->get_name() + ": not a 64-bit integer: " + number.text};
    }
    dictionary.set(number.key, platform::NSNumber::fromInt64(*value));
  }
  config.options = std::move(dictionary);
  return config;
}

}  // namespace linuxhost
