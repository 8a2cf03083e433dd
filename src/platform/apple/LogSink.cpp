// The log channel on the unified logging system.
#include <os/log.h>

#include <map>
#include <mutex>
#include <string>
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

}  // namespace

void writeToSystemLog(const OSLog& log, std::string_view message) {
  const std::string text(message);  // the format wants a terminated string
  // Public: no part of any message is redacted.
  os_log_with_type(nativeLog(log), OS_LOG_TYPE_DEFAULT, "%{public}s", text.c_str());
}

}  // namespace platform::detail
