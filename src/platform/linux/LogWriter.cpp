#include "platform/linux/LogWriter.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/Log.h"

namespace platform::detail {
namespace {

// Lines up to this size reach a pipe in one piece, and a pipe that polls
// writable takes this much without blocking.
constexpr std::size_t kChunk = 4096;
constexpr int kPollSliceMs = 50;

}  // namespace

LogWriter::LogWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}

LogWriter::~LogWriter() {
  flush(Clock::now() + kExitFlushBound);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  abandon_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogWriter::post(std::string_view stamp, std::string_view text) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto seen = std::find_if(recent_.begin(), recent_.end(),
                             [&](const Recent& r) { return r.text == text; });
    if (seen != recent_.end()) {
      ++seen->repeats;
      seen->stamp.assign(stamp);
      if (!repeatsPending_) {
        repeatsPending_ = true;
        firstRepeat_ = Clock::now();
        wake = sleeping_;  // it arms the one-second timer
      }
    } else {
      reportRepeatsLocked();
      std::string line;
      line.reserve(stamp.size() + text.size() + 1);
      line.append(stamp).append(text).push_back('\n');
      if (queue_.size() < capacity_) {
        if (recent_.size() == kRecentTexts) recent_.erase(recent_.begin());
        recent_.push_back({std::string(text), {}, 0});
      }
      enqueueLocked(std::move(line));
      wake = sleeping_;
      if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    }
  }
  if (wake) wake_.notify_one();
}

void LogWriter::enqueueLocked(std::string line) {
  if (queue_.size() >= capacity_) {
    ++dropped_;
    // Nothing coalesces across a gap: a count would refer to a lost line.
    recent_.clear();
    return;
  }
  queue_.push_back(std::move(line));
}

void LogWriter::reportRepeatsLocked() {
  if (!repeatsPending_ || recent_.empty()) return;
  repeatsPending_ = false;
  const auto repeated = [](std::uint64_t n) {
    return "last message repeated " + std::to_string(n) + " times\n";
  };
  const bool onlyTheLast = std::all_of(recent_.begin(), recent_.end() - 1,
                                       [](const Recent& r) { return r.repeats == 0; });
  if (onlyTheLast) {
    enqueueLocked(repeated(std::exchange(recent_.back().repeats, 0)));
    return;
  }
  // Reported lines become the latest written, in the order they are reported.
  std::stable_partition(recent_.begin(), recent_.end(),
                        [](const Recent& r) { return r.repeats == 0; });
  std::vector<std::string> lines;
  for (Recent& r : recent_) {
    if (r.repeats == 0) continue;
    lines.push_back(r.stamp + r.text + "\n");
    if (r.repeats > 1) lines.push_back(repeated(r.repeats - 1));
    r.repeats = 0;
  }
  for (std::string& line : lines) enqueueLocked(std::move(line));
}

bool LogWriter::flush(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  reportRepeatsLocked();
  if (sleeping_) wake_.notify_one();
  if (!thread_.joinable()) return queue_.empty();
  return idle_.wait_until(lock, deadline,
                          [&] { return queue_.empty() && dropped_ == 0 && !writing_; });
}

std::size_t LogWriter::queuedLines() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void LogWriter::run() {
  // A write to a pipe nobody reads raises SIGPIPE at this thread; blocked, it
  // stays pending here and the write fails with EPIPE instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::unique_lock lock(mutex_);
  for (;;) {
    if (repeatsPending_ && Clock::now() >= firstRepeat_ + kRepeatInterval) {
      reportRepeatsLocked();
    }
    if (queue_.empty() && dropped_ == 0) {
      writing_ = false;
      idle_.notify_all();
      if (stopping_) return;
      sleeping_ = true;
      if (repeatsPending_) {
        wake_.wait_until(lock, firstRepeat_ + kRepeatInterval);
      } else {
        wake_.wait(lock);
      }
      sleeping_ = false;
      continue;
    }
    writing_ = true;
    std::deque<std::string> batch;
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    // Everything queued came before the drops: a full queue takes nothing more.
    if (dropped > 0) {
      batch.push_back(std::to_string(dropped) + " log messages dropped\n");
    }
    lock.unlock();
    std::string chunk;
    for (const std::string& line : batch) {
      if (!chunk.empty() && chunk.size() + line.size() > kChunk) {
        writeOut(chunk);
        chunk.clear();
      }
      chunk += line;
    }
    if (!chunk.empty()) writeOut(chunk);
    lock.lock();
  }
}

// Waits for the descriptor in slices so a stop is noticed; gives up on the
// text when the descriptor is broken or closed.
void LogWriter::writeOut(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    if (abandon_) return;
    pollfd fd{fd_, POLLOUT, 0};
    const int ready = ::poll(&fd, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fd.revents & POLLNVAL) return;
    const ssize_t n = ::write(fd_, p, std::min(left, kChunk));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // EPIPE, EBADF and the like: the text is discarded
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace platform::detail

namespace platform {
namespace {

// Lines, not bytes: a burst of a few hundred lines fits, a flood is cut.
constexpr std::size_t kStandardErrorCapacity = 1024;

}  // namespace

detail::LogWriter& detail::standardErrorWriter() {
  // Made on first use; destroyed (flushed, its thread joined) at exit.
  static LogWriter writer(STDERR_FILENO, kStandardErrorCapacity);
  return writer;
}

void queueStandardErrorLine(std::string_view prefix, std::string_view message) {
  std::string text(prefix);
  text += escapeForLogLine(message);
  detail::standardErrorWriter().post({}, text);
}

void flushLog() {
  detail::standardErrorWriter().flush(detail::LogWriter::Clock::now() +
                                      detail::LogWriter::kExitFlushBound);
}

}  // namespace platform
