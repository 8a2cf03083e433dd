// The Linux stand-in for the unified log: one line per message on standard
// error, with a UTC timestamp, the subsystem and the category, written by the
// standard-error writer's thread so no caller waits for standard error.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/LogSink.h"
#include "platform/linux/LogWriter.h"

namespace platform::detail {
namespace {

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

}  // namespace

void writeToSystemLog(const OSLog& log, std::string_view message) {
  // Repeats are recognised without the time stamp.
  standardErrorWriter().post(
      timestamp(), log.subsystem() + "[" + log.category() + "] " + escapeForLogLine(message));
}

}  // namespace platform::detail
