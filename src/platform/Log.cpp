#include "platform/Log.h"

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

}  // namespace

std::string escapeForLogLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void OSLog::writeDefault(std::string_view message) const {
  {
    std::lock_guard lock(captureMutex());
    if (LogCapture* capture = activeCapture()) {
      capture->append(message);
      return;
    }
  }
  detail::writeToSystemLog(*this, message);
}

std::string_view bundleIdentifier() {
  return TUNNEL_BUNDLE_ID;
}

const OSLog& tunnelLog() {
  static const OSLog log(std::string(bundleIdentifier()), "tunnel");
  return log;
}

void logLine(std::string_view message) {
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
