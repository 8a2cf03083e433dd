#include "platform/Dispatch.h"

#include <poll.h>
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
  // Its handler ran on a leader that was displaced meanwhile: the new leader
  // may have been told of readiness that handler has since used up.
  bool mayBeStale = false;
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
// leadership on before running its handler. At the stop the workers finish
// the queued work before they leave.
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
    // The stop waits for the workers there are, not for those that never started.
    std::lock_guard lock(mutex_);
    exited_.resize(workers_.size());
  }

  // 0 when running; a failed engine drops work and never reports readiness.
  int error() const { return error_; }

  // Stops the workers once they have run what is queued, waiting for them
  // until the bound. One held in a handler that does not return is left
  // running; the engine stays for it.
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

  // False when refused: a failed engine, or one stopping, would never run it.
  bool submit(std::function<void()> work) {
    if (error_ != 0) return false;
    bool wakeLeader = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      tasks_.push_back(std::move(work));
      // Every idle worker already has a task waiting for it: the leader takes this one.
      wakeLeader = idleWorkers_ < tasks_.size();
    }
    if (wakeLeader) {
      signal();
    } else {
      idle_.notify_one();
    }
    return true;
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
      if (inlineTicket_.exchange(0) != 0) {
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
      // Before the stop: what was queued (a cancel handler, say) still runs.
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
      if (stopping_) {
        exited_[index] = true;
        lock.unlock();
        // Another worker may have consumed the wakeup meant for all of them.
        signal();
        idle_.notify_all();
        gone_.notify_all();
        return;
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
      std::uint64_t ticket = 0;
      {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(ev.data.u64);
        if (it != sources_.end()) core = it->second;
        if (core && sources_.size() == 1) ticket = ++lastTicket_;
        inlineTicket_.store(ticket);
      }
      if (!core) continue;
      if (!dispatchEvent(*core, ticket)) return;
    }
  }

  // Runs the source's handler once. With no ticket the leader hands off: it
  // takes the source out of epoll, resigns, and puts the source back after
  // the handler; with one it runs the lone source's handler itself. True when
  // the caller still leads.
  bool dispatchEvent(ReadSourceCore& core, std::uint64_t ticket);

  // Whether a leader that held `ticket` still leads: not if add() took the
  // ticket to displace it. With none it never gave the leadership away.
  bool keepsLead(std::uint64_t ticket) {
    return ticket == 0 || inlineTicket_.compare_exchange_strong(ticket, 0);
  }

  int error_ = 0;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable gone_;
  std::size_t idleWorkers_ = 0;
  bool leading_ = false;
  // The leader runs a lone source's handler itself under this ticket, drawn
  // under mutex_ (lastTicket_), 0 for none. Whoever takes it back first, the
  // leader or add() displacing it, decides; a displaced leader cannot take a
  // later leader's.
  std::atomic<std::uint64_t> inlineTicket_{0};
  std::uint64_t lastTicket_ = 0;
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

class GlobalQueue final : public Queue {
 public:
  void async(std::function<void()> work) override { (void)tryAsync(std::move(work)); }
  // False when the engine refused it (failed, or stopped at exit).
  bool tryAsync(std::function<void()> work) { return engine().submit(std::move(work)); }
};

// The one place a cancel is finished, so it is finished once, and never while
// an event handler runs: whoever sees the last of "cancelled" and "no handler
// running" finishes it. Called with the source's lock held; may release it.
void finishCancelIfDue(ReadSourceCore& core, std::unique_lock<std::mutex>& lock) {
  if (!core.cancelRequested || core.running || core.finished) return;
  core.finished = true;
  if (core.resumed) engine().remove(core);
  lock.unlock();
  if (!core.cancelHandler) return;
  auto* global = dynamic_cast<GlobalQueue*>(&core.target);
  if (global == nullptr) {
    core.target.async(core.cancelHandler);
  } else if (!global->tryAsync(core.cancelHandler)) {
    // Refused, it would never run and what it releases would leak: it runs here.
    core.cancelHandler();
  }
}

// Whether the descriptor has something to report now, without waiting.
bool readyNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

bool Engine::dispatchEvent(ReadSourceCore& core, std::uint64_t ticket) {
  const bool handOff = ticket == 0;
  std::unique_lock lock(core.mutex);
  if (core.running || core.cancelRequested || core.finished) {
    // Its handler still runs on a displaced leader, or it is cancelled: out of
    // epoll, or this leader would only be told the same readiness again. The
    // running handler puts it back, or finishes the cancel, when it returns.
    if (core.watched) detach(core);
    core.watched = false;
    finishCancelIfDue(core, lock);
    return keepsLead(ticket);
  }
  // Displaced before the handler began: the new leader is told of this
  // readiness itself, and may have served it already.
  if (!handOff && inlineTicket_.load() != ticket) return false;
  // Told while a displaced leader's handler ran: that handler may have taken
  // what this event reports. Asked once, so the one-leader path never pays.
  if (core.mayBeStale) {
    core.mayBeStale = false;
    if (!readyNow(core.fd)) return keepsLead(ticket);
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
  // Under the source's lock, so a new leader that is told of this source
  // before the mark cannot take its lock until the mark is made. Marked even
  // when a leader took the source out of epoll meanwhile: a later leader may
  // have been told of it before it went out.
  const bool leads = !handOff && keepsLead(ticket);
  if (!handOff && !leads) core.mayBeStale = true;
  if (core.cancelRequested) {
    finishCancelIfDue(core, lock);
    return leads;
  }
  int error = 0;
  if (!core.watched) {
    error = attach(core);
    core.watched = error == 0;
  }
  lock.unlock();
  if (error != 0) reportUnwatched(core.fd, error);
  return leads;
}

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
