// The Linux stand-in for the unified log: one line per message on standard
// error, with a UTC timestamp, the subsystem and the category, written by the
// standard-error writer's thread so no caller waits for standard error. When
// standard error is the journal, which stamps each line itself, the stamp is left out.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// systemd names the stream it connected in JOURNAL_STREAM ("DEVICE:INODE");
// a standard error redirected elsewhere under systemd keeps its stamps.
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

// The relay's lines come one per failed packet, so an outage would flood the
// log with them; they are coalesced. All others (start, stop, errors of a
// start) are rare and tell the order of events: each is written.
bool isPerPacketLine(std::string_view message) {
  return message.starts_with("[UDP->TUN] ") || message.starts_with("[TUN->UDP] ");
}

}  // namespace

void writeToSystemLog(const OSLog& log, std::string_view message) {
  if (LogObserver* observer = logObserver()) observer->observe(message);
  // Decided once, at the first message: the environment and standard error
  // are the process's from the start.
  static const bool stamped = !standardErrorIsJournal();
  // Repeats are recognised without the time stamp.
  standardErrorWriter().post(
      stamped ? timestamp() : std::string(),
      log.subsystem() + "[" + log.category() + "] " + escapeForLogLine(message),
      isPerPacketLine(message) ? LogWriter::Repeats::Coalesce : LogWriter::Repeats::Write);
}

}  // namespace platform::detail
