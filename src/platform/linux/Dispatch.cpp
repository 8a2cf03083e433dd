#include "platform/Dispatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Immortal.h"
#include "platform/Log.h"
#include "platform/SystemError.h"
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
  bool watched = false;   // registered with epoll; out of it while a handed-off handler runs
  bool finished = false;  // the cancel handler has been submitted
};

namespace {

constexpr std::uint64_t kWakeId = 0;
// How long the exit waits for the workers; one stuck in a handler is left behind.
constexpr auto kExitBound = std::chrono::seconds(1);

// A source that epoll refuses can never report again: that is said, not
// left to look like a quiet socket.
void reportUnwatched(int fd, int error) {
  static const Immortal<OSLog> channel(std::string(bundleIdentifier()), std::string("dispatch"));
  channel.value.writeDefault("read source on descriptor " + std::to_string(fd) +
                             " cannot be watched and will not report: " + systemErrorText(error));
}

// One epoll instance and a few workers for the whole process. One worker at a
// time, the leader, waits on epoll; the others wait for queued work. Sources
// are level-triggered, and while one source is registered the leader runs its
// handler on the spot and goes back to epoll: a datagram costs one epoll_wait,
// no re-arm and no wakeup of another thread. A source added meanwhile takes
// the leadership from it, so a slow handler holds up no other source. With
// several sources the leader takes the ready one out of epoll and hands
// leadership on before running its handler.
class Engine {
 public:
  Engine() {
    // Made first so it is finished last, at exit: the workers may log until they stop.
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
    exited_.assign(n, false);
    try {
      for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this, i] { run(i); });
    } catch (const std::system_error& e) {
      // Fewer workers still serve every queue; none serve nothing.
      if (workers_.empty()) error_ = e.code().value() > 0 ? e.code().value() : EAGAIN;
    }
  }

  // 0 when running; a failed engine drops work and never reports readiness.
  int error() const { return error_; }

  // False once failed or stopped: what it is given would never run.
  bool serving() {
    if (error_ != 0) return false;
    std::lock_guard lock(mutex_);
    return !stopping_;
  }

  // Stops the workers, waiting for them until the bound. One held in a
  // handler that does not return is left running; the engine stays for it.
  void stop(std::chrono::steady_clock::duration bound) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    idle_.notify_all();
    signal();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    gone_.wait_until(lock, deadline, [&] {
      return std::all_of(exited_.begin(), exited_.end(), [](bool done) { return done; });
    });
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (exited_[i]) done.push_back(i);
    }
    lock.unlock();
    // These have left their loop; joining them waits only for their return.
    for (std::size_t i : done) workers_[i].join();
  }

  void submit(std::function<void()> work) {
    if (error_ != 0) return;
    bool wakeLeader = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(std::move(work));
      // Every idle worker already has a task waiting for it: the leader takes this one.
      wakeLeader = idleWorkers_ < tasks_.size();
    }
    if (wakeLeader) {
      signal();
    } else {
      idle_.notify_one();
    }
  }

  std::uint64_t nextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  // Registers the source; it reports while its descriptor is readable.
  // Called with the source's lock held.
  void add(const std::shared_ptr<ReadSourceCore>& core) {
    if (error_ != 0) return;
    bool displaced = false;
    {
      std::lock_guard lock(mutex_);
      sources_.emplace(core->id, core);
      // The leader is inside a lone source's handler: another worker leads
      // from now on, so the new source does not wait for that handler.
      if (runningInline_.exchange(false)) {
        leading_ = false;
        displaced = true;
      }
    }
    if (displaced) idle_.notify_one();
    const int error = attach(*core);
    core->watched = error == 0;
    if (error != 0) reportUnwatched(core->fd, error);
  }

  // Called with the source's lock held, once its cancel is finished: out of
  // epoll before its cancel handler can close the descriptor.
  void remove(ReadSourceCore& core) {
    if (core.watched) detach(core);
    core.watched = false;
    std::lock_guard lock(mutex_);
    sources_.erase(core.id);
  }

 private:
  int attach(const ReadSourceCore& core) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = core.id;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, core.fd, &ev) == 0 ? 0 : errno;
  }

  void detach(const ReadSourceCore& core) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, core.fd, nullptr);
  }

  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Gives up waiting on epoll; an idle worker takes over.
  void resign() {
    {
      std::lock_guard lock(mutex_);
      leading_ = false;
    }
    idle_.notify_one();
  }

  void run(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) {
        exited_[index] = true;
        lock.unlock();
        // Another worker may have consumed the wakeup meant for all of them.
        signal();
        idle_.notify_all();
        gone_.notify_all();
        return;
      }
      if (!tasks_.empty()) {
        {
          auto task = std::move(tasks_.front());
          tasks_.pop_front();
          lock.unlock();
          task();
        }
        lock.lock();
        continue;
      }
      if (!leading_) {
        leading_ = true;
        lock.unlock();
        lead();
        lock.lock();
        continue;
      }
      ++idleWorkers_;
      idle_.wait(lock);
      --idleWorkers_;
    }
  }

  // Waits on epoll and serves what it reports, until leadership passes on.
  void lead() {
    for (;;) {
      epoll_event ev{};
      const int n = ::epoll_wait(epoll_.get(), &ev, 1, -1);
      if (n <= 0) continue;
      if (ev.data.u64 == kWakeId) {
        // Queued work or a stop: the worker loop decides what comes next.
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        resign();
        return;
      }
      std::shared_ptr<ReadSourceCore> core;
      bool alone = false;
      {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(ev.data.u64);
        if (it != sources_.end()) core = it->second;
        alone = sources_.size() == 1;
        runningInline_.store(core && alone);
      }
      if (!core) continue;
      if (!alone) {
        if (dispatchEvent(*core, true)) continue;
        return;
      }
      dispatchEvent(*core, false);
      // Displaced while the handler ran (the flag was taken by add()): another worker leads now.
      if (!runningInline_.exchange(false)) return;
    }
  }

  // Runs the source's handler once. Handing off, the leader first takes the
  // source out of epoll, resigns, and puts the source back after the handler.
  // True when the caller still leads.
  bool dispatchEvent(ReadSourceCore& core, bool handOff);

  int error_ = 0;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable gone_;
  std::size_t idleWorkers_ = 0;
  bool leading_ = false;
  // The leader runs a lone source's handler itself. Set under mutex_; whoever
  // takes it back first, the leader after the handler or add() displacing it, decides.
  std::atomic<bool> runningInline_{false};
  bool stopping_ = false;
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReadSourceCore>> sources_;
  std::atomic<std::uint64_t> nextId_{1};
  std::vector<std::thread> workers_;
  std::vector<bool> exited_;
};

// Stops the workers at exit, before anything made ahead of the engine (the
// log writer) is destroyed.
struct StopAtExit {
  ~StopAtExit();
};

Engine& engine() {
  // Never destroyed: a worker still running when the exit stops waiting for
  // it must still find its engine.
  static Immortal<Engine> instance;
  static StopAtExit stopAtExit;
  return instance.value;
}

StopAtExit::~StopAtExit() {
  engine().stop(kExitBound);
}

// The one place a cancel is finished, so it is finished once, and never while
// an event handler runs: whoever sees the last of "cancelled" and "no handler
// running" finishes it. Called with the source's lock held; may release it.
void finishCancelIfDue(ReadSourceCore& core, std::unique_lock<std::mutex>& lock) {
  if (!core.cancelRequested || core.running || core.finished) return;
  core.finished = true;
  if (core.resumed) engine().remove(core);
  lock.unlock();
  if (!core.cancelHandler) return;
  // An engine that runs nothing it is given (failed, or stopped at exit) would
  // leak what the cancel handler releases: it runs here instead.
  if (!engine().serving()) {
    core.cancelHandler();
  } else {
    core.target.async(core.cancelHandler);
  }
}

bool Engine::dispatchEvent(ReadSourceCore& core, bool handOff) {
  std::unique_lock lock(core.mutex);
  if (core.running || core.cancelRequested || core.finished) {
    // Its handler still runs on a displaced leader, or it is cancelled: out of
    // epoll, or this leader would only be told the same readiness again. The
    // running handler puts it back, or finishes the cancel, when it returns.
    if (core.watched) detach(core);
    core.watched = false;
    finishCancelIfDue(core, lock);
    return true;
  }
  // Under the source's lock: while it is not finished its descriptor is still its own.
  if (handOff) {
    detach(core);
    core.watched = false;
  }
  core.running = true;
  lock.unlock();
  if (handOff) resign();
  if (core.eventHandler) core.eventHandler();
  lock.lock();
  core.running = false;
  if (core.cancelRequested) {
    finishCancelIfDue(core, lock);
    return !handOff;
  }
  int error = 0;
  if (!core.watched) {
    error = attach(core);
    core.watched = error == 0;
  }
  lock.unlock();
  if (error != 0) reportUnwatched(core.fd, error);
  return !handOff;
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
  // Never destroyed, like the engine: a worker may submit to them during exit.
  static Immortal<std::array<GlobalQueue, 5>> queues;
  return queues.value[static_cast<std::size_t>(qos)];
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
  std::unique_lock lock(core_->mutex);
  if (core_->cancelRequested) return;
  core_->cancelRequested = true;
  // Else the running handler finishes the cancellation when it returns.
  finishCancelIfDue(*core_, lock);
}

bool ReadSource::isCancelled() const {
  std::lock_guard lock(core_->mutex);
  return core_->cancelRequested;
}

int ReadSource::descriptor() const {
  return core_->fd;
}

}  // namespace platform::dispatch
