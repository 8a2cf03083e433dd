// The unified-log stand-in: one channel per process, default type, the whole
// message as one public string.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class OSLog {
 public:
  OSLog(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  // Default type, "%{public}@": nothing in the message is redacted. Never throws.
  void writeDefault(std::string_view message) const noexcept;

 private:
  std::string subsystem_;
  std::string category_;
};

// Bundle identifier fixed at build time; the log subsystem.
std::string_view bundleIdentifier();

// The process-wide channel: subsystem = bundle identifier, category "tunnel".
const OSLog& tunnelLog();
void logLine(std::string_view message) noexcept;

// Captures every message written to any channel while it exists, in order,
// instead of writing them to standard error. For tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const;
  void clear();
  void append(std::string_view message);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Escapes what a terminal reading the log would act on, so one message stays
// one line and cannot drive the terminal: backslash, C0 and DEL, C1 (U+0080-
// U+009F) and every byte that is not part of well-formed UTF-8, each byte as
// \xNN. Printable UTF-8 is kept as it is.
std::string escapeForLogLine(std::string_view message);

}  // namespace platform
