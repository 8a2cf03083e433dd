#include "platform/linux/LogWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Immortal.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace platform::detail {
namespace {

// Lines up to this size reach a pipe in one piece.
constexpr std::size_t kChunk = 4096;
constexpr int kPollSliceMs = 50;
// Past the deadline, the time a thread between writes has to notice the stop.
constexpr auto kStopGrace = std::chrono::milliseconds(2 * kPollSliceMs);

// The writer takes no signal: the process reads its own elsewhere (tunnel-host
// through a signalfd, which needs them blocked in every thread), and a SIGPIPE
// from its write stays pending on it, so the write fails with EPIPE instead.
std::thread startWithSignalsBlocked(std::function<void()> body) {
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  struct Restore {
    const sigset_t& mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::move(body));
}

}  // namespace

struct LogWriter::State {
  State(int borrowed, std::size_t capacity_, std::size_t reserved_)
      : owned(::fcntl(borrowed, F_DUPFD_CLOEXEC, 0)),
        fd(owned ? owned.get() : borrowed),
        capacity(capacity_),
        reserved(reserved_) {}

  void enqueueLocked(std::string line, Share share = Share::Common);
  void reportRepeatsLocked();
  void run();
  void writeOut(const std::string& text);

  const UniqueFd owned;
  const int fd;
  const std::size_t capacity;
  const std::size_t reserved;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;  // also told when the thread ends
  std::deque<std::string> queue;
  std::uint64_t dropped = 0;
  struct Recent {
    std::string text;
    std::string stamp;  // of its latest repeat
    std::uint64_t repeats = 0;
  };
  std::vector<Recent> recent;  // oldest first
  bool lastIsRecent = false;   // the last line written is recent.back()
  bool repeatsPending = false;
  Clock::time_point firstRepeat{};
  std::optional<Clock::time_point> exitDeadline;
  bool hasThread = false;
  bool starting = false;          // a caller is starting the thread; it alone writes thread_
  Clock::time_point nextStart{};  // of a thread that could not be started
  bool sleeping = false;
  bool writing = false;
  bool stopping = false;
  bool ended = false;                // the thread left run()
  std::atomic<bool> abandon{false};  // stop waiting for the descriptor
};

LogWriter::LogWriter(int fd, std::size_t capacity, ThreadStarter starter, std::size_t reserved)
    : state_(std::make_shared<State>(fd, capacity, reserved)),
      starter_(starter ? std::move(starter) : ThreadStarter(startWithSignalsBlocked)) {
  state_->starting = true;
  startThread();
}

LogWriter::~LogWriter() {
  finish();
}

// A write can block for good however it is guarded: a terminal polls writable
// with a byte of room and then waits for room for all of it, a pipe's room can
// be taken by another writer between the poll and the write, and standard
// error's O_NONBLOCK cannot be set (its open file description is the parent
// shell's too). So the thread may be left behind in its write: it holds the
// state and its own duplicate of the descriptor, and ends with the process.
void LogWriter::finish() {
  Clock::time_point deadline;
  {
    std::lock_guard lock(state_->mutex);
    deadline = state_->exitDeadline.value_or(Clock::now() + kExitFlushBound);
  }
  flush(deadline);
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->idle.wait(lock, [&] { return !state_->starting; });
  state_->abandon = true;
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  const bool ended = state_->idle.wait_until(lock, std::max(deadline, Clock::now()) + kStopGrace,
                                             [&] { return state_->ended; });
  state_->hasThread = false;
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

// Called by the one caller that set `starting`.
void LogWriter::startThread() noexcept {
  bool started = true;
  try {
    thread_ = starter_([state = state_] { state->run(); });
  } catch (...) {
    // Out of threads or memory: the lines wait, and a later post tries again.
    started = false;
  }
  std::lock_guard lock(state_->mutex);
  state_->starting = false;
  state_->hasThread = started;
  state_->idle.notify_all();
}

void LogWriter::post(std::string_view stamp, std::string_view text, Repeats repeats,
                     Share share) noexcept {
  State& s = *state_;
  bool wake = false;
  bool start = false;
  try {
    std::lock_guard lock(s.mutex);
    auto seen = repeats == Repeats::Coalesce
                    ? std::find_if(s.recent.begin(), s.recent.end(),
                                   [&](const State::Recent& r) { return r.text == text; })
                    : s.recent.end();
    if (seen != s.recent.end()) {
      ++seen->repeats;
      seen->stamp.assign(stamp);
      if (!s.repeatsPending) {
        s.repeatsPending = true;
        s.firstRepeat = Clock::now();
        wake = s.sleeping;  // it arms the one-second timer
      }
    } else {
      s.reportRepeatsLocked();
      std::string line;
      line.reserve(stamp.size() + text.size() + 1);
      line.append(stamp).append(text).push_back('\n');
      if (repeats == Repeats::Write) {
        s.lastIsRecent = false;
      } else if (s.queue.size() < s.capacity) {
        if (s.recent.size() == kRecentTexts) s.recent.erase(s.recent.begin());
        s.recent.push_back({std::string(text), {}, 0});
        s.lastIsRecent = true;
      }
      s.enqueueLocked(std::move(line), share);
      wake = s.sleeping;
    }
    if (!s.hasThread && !s.starting && !s.stopping && Clock::now() >= s.nextStart) {
      s.nextStart = Clock::now() + kRepeatInterval;
      s.starting = start = true;
    }
  } catch (...) {
    // Out of memory: the line is lost like one that found the queue full.
    std::lock_guard lock(s.mutex);
    ++s.dropped;
    s.recent.clear();
  }
  if (wake) s.wake.notify_one();
  if (start) startThread();
}

void LogWriter::State::enqueueLocked(std::string line, Share share) {
  const std::size_t bound = capacity + (share == Share::Reserved ? reserved : 0);
  // Past the common capacity the drops so far are said first, where they happened.
  const bool sayDrops = dropped > 0 && queue.size() >= capacity;
  if (queue.size() + (sayDrops ? 2 : 1) > bound) {
    ++dropped;
    // Nothing coalesces across a gap: a count would refer to a lost line.
    recent.clear();
    return;
  }
  if (sayDrops)
    queue.push_back(std::to_string(std::exchange(dropped, 0)) + " log messages dropped\n");
  queue.push_back(std::move(line));
}

void LogWriter::State::reportRepeatsLocked() {
  if (!repeatsPending || recent.empty()) return;
  repeatsPending = false;
  const auto repeated = [](std::uint64_t n) {
    return n == 1 ? std::string("last message repeated once\n")
                  : "last message repeated " + std::to_string(n) + " times\n";
  };
  const bool onlyTheLast =
      lastIsRecent &&
      std::all_of(recent.begin(), recent.end() - 1, [](const Recent& r) { return r.repeats == 0; });
  if (onlyTheLast) {
    enqueueLocked(repeated(std::exchange(recent.back().repeats, 0)));
    return;
  }
  // Reported lines become the latest written, in the order they are reported.
  std::stable_partition(recent.begin(), recent.end(),
                        [](const Recent& r) { return r.repeats == 0; });
  lastIsRecent = true;
  std::vector<std::string> lines;
  for (Recent& r : recent) {
    if (r.repeats == 0) continue;
    lines.push_back(r.stamp + r.text + "\n");
    if (r.repeats > 1) lines.push_back(repeated(r.repeats - 1));
    r.repeats = 0;
  }
  for (std::string& line : lines) enqueueLocked(std::move(line));
}

bool LogWriter::flush(Clock::time_point deadline) {
  State& s = *state_;
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    start = !s.hasThread && !s.starting && !s.stopping;
    s.starting = s.starting || start;
  }
  if (start) startThread();
  std::unique_lock lock(s.mutex);
  s.reportRepeatsLocked();
  if (s.sleeping) s.wake.notify_one();
  const auto done = [&] { return s.queue.empty() && s.dropped == 0 && !s.writing; };
  if (!s.hasThread) return done();
  return s.idle.wait_until(lock, deadline, done);
}

bool LogWriter::flushAtExit() {
  Clock::time_point deadline;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->exitDeadline) state_->exitDeadline = Clock::now() + kExitFlushBound;
    deadline = *state_->exitDeadline;
  }
  return flush(deadline);
}

std::size_t LogWriter::queuedLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

void LogWriter::State::run() {
  // Also under a starter that left SIGPIPE open (see startWithSignalsBlocked).
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::unique_lock lock(mutex);
  for (;;) {
    if (repeatsPending && Clock::now() >= firstRepeat + kRepeatInterval) {
      reportRepeatsLocked();
    }
    if (queue.empty() && dropped == 0) {
      writing = false;
      idle.notify_all();
      if (stopping) break;
      sleeping = true;
      if (repeatsPending) {
        wake.wait_until(lock, firstRepeat + kRepeatInterval);
      } else {
        wake.wait(lock);
      }
      sleeping = false;
      continue;
    }
    writing = true;
    std::deque<std::string> batch;
    batch.swap(queue);
    const std::uint64_t lost = std::exchange(dropped, 0);
    // Everything queued came before the drops: a full queue takes nothing more.
    if (lost > 0) batch.push_back(std::to_string(lost) + " log messages dropped\n");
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
  ended = true;
  idle.notify_all();
}

// Waits for the descriptor in slices so a stop is noticed; gives up on the
// text when the descriptor is broken or closed.
void LogWriter::State::writeOut(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    if (abandon) return;
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (pfd.revents & POLLNVAL) return;
    const ssize_t n = ::write(fd, p, std::min(left, kChunk));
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
// The host's own lines (lifecycle, at most a few a second) beyond that.
constexpr std::size_t kStandardErrorReserve = 256;

struct FinishAtExit {
  detail::LogWriter& writer;
  ~FinishAtExit() { writer.finish(); }
};

}  // namespace

detail::LogWriter& detail::standardErrorWriter() {
  // Made on first use. Finished at exit in the reverse order of construction,
  // so after what was made once it existed (the dispatch engine's stop, say).
  static Immortal<LogWriter> writer(STDERR_FILENO, kStandardErrorCapacity,
                                    LogWriter::ThreadStarter{}, kStandardErrorReserve);
  static FinishAtExit finishAtExit{writer.value};
  return writer.value;
}

namespace {
std::atomic<LogObserver*> currentObserver{nullptr};
}  // namespace

void observeLogMessages(std::shared_ptr<LogObserver> observer) {
  // Kept for good: a worker may be inside the previous one as it is replaced.
  static Immortal<std::mutex> mutex;
  static Immortal<std::vector<std::shared_ptr<LogObserver>>> kept;
  std::lock_guard lock(mutex.value);
  currentObserver.store(observer.get());
  kept.value.push_back(std::move(observer));
}

LogObserver* detail::logObserver() noexcept {
  return currentObserver.load();
}

void queueStandardErrorLine(std::string_view prefix, std::string_view message) {
  try {
    std::string text(prefix);
    text += escapeForLogLine(message);
    detail::standardErrorWriter().post({}, text, detail::LogWriter::Repeats::Write,
                                       detail::LogWriter::Share::Reserved);
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

void flushLog() {
  detail::standardErrorWriter().flushAtExit();
}

}  // namespace platform
