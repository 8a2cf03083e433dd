#include "hosts/linux/OptionsCheck.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <numeric>
#include <utility>
#include <variant>

#include "hosts/linux/NetworkSettings.h"
#include "net/NetworkAddress.h"
#include "platform/SystemError.h"
#include "provider/PacketTunnelProvider.h"

namespace linuxhost {

namespace {

const char* flagFor(const std::string& key) {
  if (key == "address") return "--address TEXT";
  if (key == "prefixLength") return "--prefix-length N";
  if (key == "mtu") return "--mtu N";
  return "--port N";
}

// What a value is, in the words of the JSON it most likely came from.
std::string kindOf(const platform::NSObject& value) {
  if (std::holds_alternative<platform::NSString>(value)) return "a string";
  if (std::holds_alternative<platform::NSData>(value)) return "a byte string";
  if (const auto* number = std::get_if<platform::NSNumber>(&value)) {
    if (number->exactInt64()) return "a whole number";
    if (number->kind() == platform::NSNumber::Kind::Unsigned) {
      return "a number beyond the 64-bit signed range";
    }
    return "a number that is not a whole 64-bit one";
  }
  const std::string& text = std::get<platform::NSOpaque>(value).description;
  switch (text.empty() ? '\0' : text.front()) {
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    case '[':
      return "an array";
    case '{':
      return "an object";
    default:
      return "a value of another kind";
  }
}

std::string folded(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = std::exchange(row[0], i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replaced = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, replaced});
    }
  }
  return row.back();
}

bool known(const std::string& key) {
  return std::any_of(std::begin(tunnel::kTunnelOptionKeys), std::end(tunnel::kTunnelOptionKeys),
                     [&](const char* known) { return key == known; });
}

// The host's own words for what the settings would carry, without the
// errno text that a kernel call would add.
std::string withoutErrnoText(std::string description) {
  const std::string suffix = ": " + platform::systemErrorText(EINVAL);
  if (description.ends_with(suffix)) description.resize(description.size() - suffix.size());
  return description;
}

}  // namespace

std::string nearestOptionKey(const std::string& key) {
  const std::string wanted = folded(key);
  const char* nearest = tunnel::kTunnelOptionKeys[0];
  std::size_t best = SIZE_MAX;
  for (const char* candidate : tunnel::kTunnelOptionKeys) {
    const std::size_t distance = editDistance(wanted, folded(candidate));
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

OptionsCheck checkStartOptions(const std::optional<platform::NSDictionary>& options) {
  OptionsCheck check;
  if (!options || options->count() == 0) {
    check.error =
        "no start options: give --address, --prefix-length, --mtu and --port, or --options "
        "or --options-file with the keys \"address\", \"prefixLength\", \"mtu\" and \"port\"";
    return check;
  }
  for (const auto& [key, value] : options->entries()) {
    if (known(key)) continue;
    check.warnings.push_back("start option \"" + key + "\" is not one the provider reads (did " +
                             "you mean \"" + nearestOptionKey(key) + "\"?); handed over as it is");
  }
  const auto read = tunnel::readEachTunnelOption(options);
  if (const auto* unread = std::get_if<tunnel::UnreadOption>(&read)) {
    const std::string name = "start option \"" + unread->key + "\"";
    if (!unread->value) {
      check.error =
          name + " is missing: give it with " + flagFor(unread->key) + " or in the JSON options";
    } else {
      const char* needed = unread->key == "address" ? "a string" : "a whole number";
      const auto* text = std::get_if<platform::NSString>(&*unread->value);
      check.error = name + " is " + kindOf(*unread->value) + ", " +
                    (text ? "\"" + *text + "\"" : platform::describe(*unread->value)) +
                    "; it needs " + needed;
    }
    return check;
  }
  const auto& record = std::get<tunnel::TunnelOptions>(read);
  if (record.port < 1 || record.port > 65535) {
    check.error = "start option \"port\" is " + std::to_string(record.port) +
                  ": it needs the UDP port, 1 to 65535, at which the companion listens on " +
                  "127.0.0.1";
    return check;
  }
  // The very settings the start would ask for, refused now rather than once the interface exists.
  const auto settings =
      tunnel::makeTunnelSettings(record, net::networkAddress(record.address, record.prefixLength));
  const auto plan = planSettings(*settings);
  if (const auto* error = std::get_if<platform::NSErrorRef>(&plan)) {
    check.error = "start options: " + withoutErrnoText((*error)->localizedDescription());
    if (record.address.find('/') != std::string::npos) {
      check.error += "; give the address alone and its prefix length in \"prefixLength\" " +
                     std::string("(--prefix-length N)");
    }
  }
  return check;
}

}  // namespace linuxhost
