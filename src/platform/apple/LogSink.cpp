// The log channel on the unified logging system.
#include <CoreFoundation/CoreFoundation.h>
#include <os/log.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Immortal.h"
#include "platform/LogSink.h"

namespace platform::detail {
namespace {

// Made once per channel, on first use, and kept for the life of the process:
// never destroyed, since a libdispatch worker may still log during exit.
os_log_t nativeLog(const OSLog& log) {
  struct Channels {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, os_log_t> logs;
  };
  static Immortal<Channels> channels;
  std::lock_guard lock(channels.value.mutex);
  auto [entry, added] = channels.value.logs.try_emplace({log.subsystem(), log.category()}, nullptr);
  if (added) entry->second = os_log_create(log.subsystem().c_str(), log.category().c_str());
  return entry->second;
}

struct CFReleaser {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};
using CFStringOwner = std::unique_ptr<std::remove_pointer_t<CFStringRef>, CFReleaser>;

bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode's table of well-formed
// byte sequences), or 0 when there is none.
std::size_t sequenceLength(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(at(i))) return 0;
  }
  return length;
}

// The string object refuses text that is not UTF-8, and a message is never dropped for that:
// each byte that starts no well-formed sequence becomes U+FFFD.
std::string wellFormed(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  while (!message.empty()) {
    const std::size_t length = sequenceLength(message);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      message.remove_prefix(1);
    } else {
      out.append(message.substr(0, length));
      message.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace

void writeToSystemLog(const OSLog& log, std::string_view message) {
  const os_log_t channel = nativeLog(log);
  const std::string text = wellFormed(message);
  // The whole message as one string object, the unified log's own form for text; public, so no
  // part of any message is redacted.
  const CFStringOwner string(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
  if (string) {
    os_log_with_type(channel, OS_LOG_TYPE_DEFAULT, "%{public}@", string.get());
  } else {
    // No object could be made (no memory): the text still goes out, as far as a first NUL.
    os_log_with_type(channel, OS_LOG_TYPE_DEFAULT, "%{public}s", text.c_str());
  }
}

}  // namespace platform::detail
