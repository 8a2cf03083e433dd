#include "platform/Dispatch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/linux/LogWriter.h"

namespace platform::dispatch {

// Shared state of one read source. The engine keeps it alive while it is
// registered with epoll, so an event never finds it freed.
class ReadSourceCore {
 public:
  ReadSourceCore(int descriptor, Queue& targetQueue, std::uint64_t sourceId)
      : fd(descriptor), target(targetQueue), id(sourceId) {}

  const int fd;
  Queue& target;
  const std::uint64_t id;

  std::mutex mutex;
  // Set before resume() and never changed after, so they are called unlocked.
  std::function<void()> eventHandler;
  std::function<void()> cancelHandler;
  bool resumed = false;
  bool cancelRequested = false;
  bool running = false;   // an event handler invocation is in progress
  bool finished = false;  // the cancel handler has been submitted
};

namespace {

constexpr std::uint64_t kWakeId = 0;

// Handler invocations one worker makes for a source before handing it back to epoll.
constexpr int kRunsPerWakeup = 64;

// Whether a read would find data now, without waiting.
bool readableNow(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&entry, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (entry.revents & POLLIN) != 0;
}

// One epoll instance and a few workers for the whole process. Workers wait on
// epoll themselves and run a ready source's handler on the spot, so a
// datagram costs one wakeup and no hand-off between threads.
class Engine {
 public:
  Engine() {
    // Made first so it is destroyed last, at exit: the workers may log until they stop.
    (void)detail::standardErrorWriter();
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) {
      error_ = errno;
      return;
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      error_ = errno;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
      error_ = errno;
      return;
    }
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    try {
      for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      // Fewer workers still serve every queue; none serve nothing.
      if (workers_.empty()) error_ = e.code().value() > 0 ? e.code().value() : EAGAIN;
    }
  }

  // 0 when running; a failed engine drops work and never reports readiness.
  int error() const { return error_; }

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    signal();
    for (auto& worker : workers_) worker.join();
  }

  void submit(std::function<void()> work) {
    if (error_ != 0) return;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(work));
    }
    signal();
  }

  std::uint64_t nextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  // Registers the source and arms it for one readiness report.
  void add(const std::shared_ptr<ReadSourceCore>& core) {
    if (error_ != 0) return;
    {
      std::lock_guard lock(mutex_);
      sources_.emplace(core->id, core);
    }
    epoll_event ev = armedEvent(core->id);
    // A descriptor epoll refuses (closed, not pollable) simply never reports.
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, core->fd, &ev);
  }

  void rearm(const ReadSourceCore& core) {
    epoll_event ev = armedEvent(core.id);
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, core.fd, &ev);
  }

  // Detaches the source from epoll before its cancel handler can close the descriptor.
  void remove(const ReadSourceCore& core) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, core.fd, nullptr);
    std::lock_guard lock(mutex_);
    sources_.erase(core.id);
  }

 private:
  static epoll_event armedEvent(std::uint64_t id) {
    epoll_event ev{};
    // One-shot: the report goes to one worker, and nothing more is reported
    // until that worker re-arms, so handlers of a source never overlap.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    return ev;
  }

  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::function<void()> task;
      bool more = false;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        stop = stopping_;
        if (!stop && !tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
          more = !tasks_.empty();
        }
      }
      if (stop) {
        // Another worker may have consumed the wakeup meant for all of them.
        signal();
        return;
      }
      if (task) {
        if (more) signal();
        task();
        continue;
      }
      epoll_event ev{};
      const int n = ::epoll_wait(epoll_.get(), &ev, 1, -1);
      if (n <= 0) continue;
      if (ev.data.u64 == kWakeId) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      std::shared_ptr<ReadSourceCore> core;
      {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(ev.data.u64);
        if (it != sources_.end()) core = it->second;
      }
      if (core) dispatchEvent(*core);
    }
  }

  void dispatchEvent(ReadSourceCore& core);

  int error_ = 0;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReadSourceCore>> sources_;
  std::atomic<std::uint64_t> nextId_{1};
  std::vector<std::thread> workers_;
};

Engine& engine() {
  static Engine instance;
  return instance;
}

// Called with the source's lock not held; the caller has just marked it finished.
void finishCancel(ReadSourceCore& core, bool registered) {
  if (registered) engine().remove(core);
  if (core.cancelHandler) core.target.async(core.cancelHandler);
}

void Engine::dispatchEvent(ReadSourceCore& core) {
  std::unique_lock lock(core.mutex);
  if (core.finished) return;
  core.running = true;
  // While data keeps coming, the worker that has the source keeps it: a
  // re-arm would hand the next datagram to another worker, a thread wakeup
  // and cold caches per packet. A bounded run lets other sources have a turn.
  for (int run = 0;; ++run) {
    if (core.cancelRequested) {
      core.running = false;
      core.finished = true;
      lock.unlock();
      finishCancel(core, true);
      return;
    }
    if (run > 0) {
      lock.unlock();
      const bool more = run < kRunsPerWakeup && readableNow(core.fd);
      lock.lock();
      if (!more) break;
      if (core.cancelRequested) continue;
    }
    lock.unlock();
    if (core.eventHandler) core.eventHandler();
    lock.lock();
  }
  core.running = false;
  rearm(core);
}

class GlobalQueue final : public Queue {
 public:
  void async(std::function<void()> work) override { engine().submit(std::move(work)); }
};

}  // namespace

int start() {
  return engine().error();
}

Queue& globalQueue(QoS qos) {
  // One pool serves every class; the classes stay distinct queues to callers.
  static GlobalQueue queues[5];
  return queues[static_cast<int>(qos)];
}

std::shared_ptr<ReadSource> ReadSource::create(int fd, Queue& target) {
  return std::make_shared<ReadSource>(
      std::make_shared<ReadSourceCore>(fd, target, engine().nextId()));
}

ReadSource::ReadSource(std::shared_ptr<ReadSourceCore> core) : core_(std::move(core)) {}

ReadSource::~ReadSource() {
  bool resumed = false;
  {
    std::lock_guard lock(core_->mutex);
    resumed = core_->resumed;
  }
  if (resumed) cancel();
}

void ReadSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(core_->mutex);
  if (!core_->resumed) core_->eventHandler = std::move(handler);
}

void ReadSource::setCancelHandler(std::function<void()> handler) {
  std::lock_guard lock(core_->mutex);
  if (!core_->resumed) core_->cancelHandler = std::move(handler);
}

void ReadSource::resume() {
  // Registered under the source's lock so a concurrent cancel cannot detach it first.
  std::lock_guard lock(core_->mutex);
  if (core_->resumed || core_->cancelRequested) return;
  core_->resumed = true;
  engine().add(core_);
}

void ReadSource::cancel() {
  bool registered = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->cancelRequested) return;
    core_->cancelRequested = true;
    // A running handler finishes the cancellation itself when it returns.
    if (core_->running) return;
    core_->finished = true;
    registered = core_->resumed;
  }
  finishCancel(*core_, registered);
}

bool ReadSource::isCancelled() const {
  std::lock_guard lock(core_->mutex);
  return core_->cancelRequested;
}

int ReadSource::descriptor() const {
  return core_->fd;
}

}  // namespace platform::dispatch
