#include "platform/Log.h"

#include <memory>
#include <utility>

#include "platform/Immortal.h"
#include "platform/LogSink.h"

#ifndef TUNNEL_BUNDLE_ID
#error "TUNNEL_BUNDLE_ID must be set by the build"
#endif

namespace platform {
namespace {

std::mutex& captureMutex() {
  static std::mutex m;
  return m;
}
LogCapture*& activeCapture() {
  static LogCapture* capture = nullptr;
  return capture;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode's
// table of well-formed byte sequences: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when it does not start with one.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < s.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return within(1, 0x80, 0xbf) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    return within(1, low, high) && within(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    return within(1, low, high) && within(2, 0x80, 0xbf) && within(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::string escapeForLogLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    const std::size_t length = utf8SequenceLength(message.substr(i));
    if (length == 0) {
      appendHexByte(out, c);  // not part of any character: a terminal would guess
      ++i;
    } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(message[i + 1]) < 0xa0) {
      // C1 (U+0080-U+009F): a terminal acts on these as on C0, U+009B is a CSI.
      appendHexByte(out, c);
      appendHexByte(out, static_cast<unsigned char>(message[i + 1]));
      i += 2;
    } else if (length > 1) {
      out.append(message.substr(i, length));
      i += length;
    } else {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        appendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
  }
  return out;
}

void OSLog::writeDefault(std::string_view message) const noexcept {
  // Logging is never a reason to fail: a message that cannot be made (out of
  // memory) is lost.
  try {
    {
      std::lock_guard lock(captureMutex());
      if (LogCapture* capture = activeCapture()) {
        capture->append(message);
        return;
      }
    }
    detail::writeToSystemLog(*this, message);
  } catch (...) {
  }
}

std::string_view bundleIdentifier() {
  return TUNNEL_BUNDLE_ID;
}

const OSLog& tunnelLog() {
  // Never destroyed: a thread that the exit leaves behind may still log.
  static const Immortal<OSLog> log(std::string(bundleIdentifier()), std::string("tunnel"));
  return log.value;
}

void logLine(std::string_view message) noexcept {
  tunnelLog().writeDefault(message);
}

LogCapture::LogCapture() {
  std::lock_guard lock(captureMutex());
  activeCapture() = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(captureMutex());
  if (activeCapture() == this) activeCapture() = nullptr;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void LogCapture::append(std::string_view message) {
  std::lock_guard lock(mutex_);
  messages_.emplace_back(message);
}

}  // namespace platform
