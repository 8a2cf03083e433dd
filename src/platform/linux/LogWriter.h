// Standard error as the log's sink: callers queue lines, one thread writes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace platform {

// Queues prefix, the escaped message and a line break for standard error, in
// one order with the log channel's lines. Never waits for standard error and
// never throws. Always written, never coalesced: these lines say what happened.
// They have a share of the queue of their own (LogWriter::Share::Reserved), so
// a flood of other lines never crowds them out.
void queueStandardErrorLine(std::string_view prefix, std::string_view message);

// The exit flush: writes what is queued for standard error. Its wait and the
// writer's own at exit share one bound, about a second from the first call.
void flushLog();

// Told every message of the log channel, on the thread that writes it, before
// it is queued: it must neither block nor allocate.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void observe(std::string_view message) noexcept = 0;
};

// From now on for the life of the process, which keeps `observer`; one at a time.
void observeLogMessages(std::shared_ptr<LogObserver> observer);

namespace detail {

// The observer given to observeLogMessages, or none.
LogObserver* logObserver() noexcept;

// A bounded queue of lines in front of a descriptor and the one thread that
// drains it. A caller never waits for the descriptor: when the queue is full
// its line is dropped and counted, and "N log messages dropped" follows once
// the writer gets through. A line posted as Repeats::Coalesce whose text
// equals one of the last few such lines written is only counted; when another
// line comes, or a second after the first such count, each counted text is
// reported: "last message repeated N times" ("once") when it is the last line written,
// else the line once more with its latest stamp and the rest of its count, so
// every report follows its line. Lines posted to the reserved share may also
// take `reserved` places beyond the common capacity, which other lines never
// take, so a full queue does not drop them (only a full reserve does). A
// descriptor that fails (EPIPE, EBADF) makes
// lines vanish, never the process; one that never takes them costs the exit
// kExitFlushBound at most.
class LogWriter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeatInterval = std::chrono::seconds(1);
  static constexpr auto kExitFlushBound = std::chrono::seconds(1);
  // Two failures that take turns (a refused send, a refused receive) still coalesce.
  static constexpr std::size_t kRecentTexts = 8;

  enum class Repeats {
    Write,     // every one is written: lines that tell the order of events
    Coalesce,  // repeats are counted: lines that come once per failed packet
  };
  enum class Share {
    Common,    // up to the capacity
    Reserved,  // up to the capacity and the reserve: the few lines that must be read
  };
  // Starts the writer's thread with the body given; may throw what std::thread throws.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // Works on a duplicate of `fd` (the same open file description), so a
  // thread that finish() leaves behind never writes to a reused number; if
  // none can be made, `fd` itself, which must then outlive the process.
  // Starts the thread here; if it cannot be started, lines wait in the queue
  // (and beyond it are counted as dropped) while later posts try again.
  LogWriter(int fd, std::size_t capacity, ThreadStarter starter = {}, std::size_t reserved = 0);
  // Calls finish().
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues stamp + text + '\n'. Repeats are recognised on `text` alone, so a
  // line that differs only in its time stamp is a repeat.
  void post(std::string_view stamp, std::string_view text, Repeats repeats,
            Share share = Share::Common) noexcept;
  // True once all queued lines (and pending counts) are written or discarded.
  bool flush(Clock::time_point deadline);
  // The first call fixes the exit deadline, kExitFlushBound from then; this
  // call, later ones and finish() wait until that deadline at most.
  bool flushAtExit();
  std::size_t queuedLines() const;
  // Flushes until the exit deadline (see flushAtExit), else for kExitFlushBound,
  // then ends the thread, or leaves it behind if it is stuck in a write. Lines
  // posted afterwards are queued (and counted) but not written.
  void finish();

 private:
  struct State;
  void startThread() noexcept;

  // Shared with the thread, which may outlive the writer (see finish).
  std::shared_ptr<State> state_;
  ThreadStarter starter_;
  std::thread thread_;
};

// The process-wide writer on standard error, shared by the log channel and
// queueStandardErrorLine. Never destroyed, so a thread that the exit left
// behind can still post; finished at exit, after whatever was made after it.
LogWriter& standardErrorWriter();

}  // namespace detail
}  // namespace platform
