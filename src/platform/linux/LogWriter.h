// Standard error as the log's sink: callers queue lines, one thread writes them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// Queues prefix, the escaped message and a line break for standard error, in
// one order with the log channel's lines. Never waits for standard error.
void queueStandardErrorLine(std::string_view prefix, std::string_view message);

// Writes what is queued for standard error, waiting at most about a second.
void flushLog();

namespace detail {

// A bounded queue of lines in front of a descriptor and the one thread that
// drains it. A caller never waits for the descriptor: when the queue is full
// its line is dropped and counted, and "N log messages dropped" follows once
// the writer gets through. A line whose text equals one of the last few
// written is only counted; when another line comes, or a second after the
// first such count, each counted text is reported: "last message repeated N
// times" when it is the last line written, else the line once more with its
// latest stamp and the rest of its count, so every report follows its line.
// A descriptor that fails (EPIPE, EBADF) makes lines vanish, never the process.
class LogWriter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeatInterval = std::chrono::seconds(1);
  static constexpr auto kExitFlushBound = std::chrono::seconds(1);
  // Two failures that take turns (a refused send, a refused receive) still coalesce.
  static constexpr std::size_t kRecentTexts = 8;

  // The descriptor is borrowed; it must outlive the writer.
  LogWriter(int fd, std::size_t capacity);
  // Flushes within kExitFlushBound, then ends the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues stamp + text + '\n'. Repeats are recognised on `text` alone, so a
  // line that differs only in its time stamp is a repeat.
  void post(std::string_view stamp, std::string_view text);
  // True once all queued lines (and pending counts) are written or discarded.
  bool flush(Clock::time_point deadline);
  std::size_t queuedLines() const;

 private:
  void enqueueLocked(std::string line);
  void reportRepeatsLocked();
  void run();
  void writeOut(const std::string& text);

  const int fd_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  struct Recent {
    std::string text;
    std::string stamp;  // of its latest repeat
    std::uint64_t repeats = 0;
  };
  std::vector<Recent> recent_;  // oldest first; the last one was written last
  bool repeatsPending_ = false;
  Clock::time_point firstRepeat_{};
  bool sleeping_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  std::atomic<bool> abandon_{false};  // stop waiting for the descriptor
  std::thread thread_;
};

// The process-wide writer on standard error, shared by the log channel and
// queueStandardErrorLine.
LogWriter& standardErrorWriter();

}  // namespace detail
}  // namespace platform
