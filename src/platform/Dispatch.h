// The dispatch stand-in: global concurrent queues and read sources, served by
// one epoll instance and a small worker pool shared by the whole process.
#pragma once

#include <functional>
#include <memory>

namespace platform::dispatch {

enum class QoS { UserInteractive, UserInitiated, Default, Utility, Background };

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(std::function<void()> work) = 0;
};

// Starts the process-wide engine behind the queues and read sources if it is
// not running yet: 0 when it runs, else the errno of what failed (the same
// value on every later call). Hosts call it early so they can report a failure;
// without a running engine, work submitted to a queue is dropped and read
// sources never report; a cancelled source's cancel handler then runs at once,
// on the thread that cancels it. The engine stops at exit: what was queued
// before still runs (within the exit's bound), and from then on it is as if
// the engine had never run.
int start();

// The process-wide concurrent queue for a quality-of-service class.
Queue& globalQueue(QoS qos);

class ReadSourceCore;

// A read source on one descriptor. Inactive until resume(); then the event
// handler is submitted to the target queue whenever the descriptor is readable
// (level-triggered), never two invocations at once, and each on readiness seen
// after the previous one returned: a handler finds its descriptor readable
// unless something else took what was there (another reader, or a send that
// took a pending socket error). After cancel() no new
// invocation starts, a running one finishes, then the cancel handler runs once.
// Dropping the last reference to a resumed source cancels it: nothing keeps
// running that nobody can stop.
class ReadSource {
 public:
  static std::shared_ptr<ReadSource> create(int fd, Queue& target);
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  // Both handlers must be set before resume().
  void setEventHandler(std::function<void()> handler);
  void setCancelHandler(std::function<void()> handler);
  void resume();
  void cancel();
  bool isCancelled() const;
  int descriptor() const;

  explicit ReadSource(std::shared_ptr<ReadSourceCore> core);

 private:
  std::shared_ptr<ReadSourceCore> core_;
};

}  // namespace platform::dispatch
