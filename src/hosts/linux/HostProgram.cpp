#include "hosts/linux/HostProgram.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "hosts/linux/HostLog.h"
#include "platform/SystemError.h"

namespace linuxhost {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopTimeout = 10s;
constexpr auto kSocketCloseTimeout = 3s;
constexpr auto kReportInterval = 1s;

std::string describeError(const platform::NSErrorRef& error) {
  return error->domain() + " error " + std::to_string(error->code()) + ": " +
         error->localizedDescription();
}

}  // namespace

Mailbox::Mailbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(wake_ ? 0 : errno) {}

void Mailbox::post(Event event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

std::deque<Event> Mailbox::take() {
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

HostProgram::HostProgram(platform::UniqueFd signals, std::shared_ptr<LinuxHost> host,
                         std::shared_ptr<Mailbox> mailbox, std::shared_ptr<PacketRefusals> refusals,
                         std::shared_ptr<RelayedTraffic> traffic, ServiceNotifier& notifier,
                         std::uint16_t relayPort, std::shared_ptr<CompanionLink> companion)
    : signals_(std::move(signals)),
      host_(std::move(host)),
      provider_(std::make_shared<tunnel::PacketTunnelProvider>(relayPort)),
      mailbox_(std::move(mailbox)),
      refusals_(std::move(refusals)),
      traffic_(std::move(traffic)),
      notifier_(notifier),
      companion_(std::move(companion)) {
  provider_->attachHost(host_);
}

HostProgram::~HostProgram() {
  host_->restoreInterface();
  // The reader's pending handler may hold the provider; drop it before the provider goes.
  host_->shutdown();
}

int HostProgram::run(std::optional<platform::NSDictionary> options) {
  if (const auto read = tunnel::readTunnelOptions(options)) {
    companionAddress_ = "127.0.0.1:" + std::to_string(read->port);
  }
  provider_->startTunnelWithOptions(std::move(options),
                                    [mailbox = mailbox_](const platform::NSErrorRef& error) {
                                      mailbox->post({Event::Kind::StartCompleted, error});
                                    });
  const int exitCode = loop();
  // The last counts would be lost otherwise.
  tick();
  // An exit that did not come through the stop's completion.
  if (started_ && !summarized_) summarize();
  return exitCode;
}

int HostProgram::loop() {
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {mailbox_->descriptor(), POLLIN, 0}};
    const int n = ::poll(fds, 2, pollTimeout());
    if (n < 0 && errno != EINTR) {
      hostLine("poll failed: " + platform::systemErrorText(errno));
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      if (auto exitCode = onSignal()) return *exitCode;
    }
    if (fds[1].revents & POLLIN) {
      for (auto& event : mailbox_->take()) {
        if (auto exitCode = onEvent(event)) return *exitCode;
      }
    }
    if (stopDeadline_ && std::chrono::steady_clock::now() > *stopDeadline_) {
      hostLine("the stop did not complete in time");
      return 1;
    }
    if (std::chrono::steady_clock::now() >= lastTick_ + kReportInterval) tick();
  }
}

// The packet paths only count, so they never wait on the log nor on the
// service manager; the counts are told here, at most once a second.
int HostProgram::pollTimeout() const {
  // Rounded up: cut down to 0 ms, the last fraction of a millisecond before
  // each tick would be spent polling without waiting.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(lastTick_ + kReportInterval -
                                                           std::chrono::steady_clock::now());
  if (stopDeadline_) wait = std::min(wait, std::chrono::milliseconds(100));
  return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

void HostProgram::tick() {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> elapsed = now - lastTick_;
  lastTick_ = now;
  reportRefusals(elapsed.count());
  if (companion_) {
    const std::uint64_t up = traffic_->upPackets.load(std::memory_order_relaxed);
    companion_->look(up != upAtLastLook_);
    upAtLastLook_ = up;
  }
  reportCompanion();
  refreshStatus(elapsed.count());
}

void HostProgram::reportCompanion() {
  if (!companion_) return;
  for (const auto change : companion_->changes()) {
    if (change == CompanionLink::Change::FellSilent) {
      hostLine("nothing answers at " + companionAddress_ +
               "; packets are dropped until a companion does");
    } else {
      hostLine("the companion at " + companionAddress_ + " answers again");
    }
  }
}

std::string HostProgram::companionNote() const {
  return companion_ && companion_->silent() ? "nothing answers at " + companionAddress_ : "";
}

void HostProgram::reportRefusals(double seconds) {
  const auto counts = refusals_->take();
  const std::uint64_t total = counts.total();
  if (total == 0) return;
  refusedSinceStart_ += total;
  emptySinceStart_ += counts.empty;
  cutSinceStart_ += counts.cut;
  char interval[32];
  std::snprintf(interval, sizeof interval, "%.1f", seconds);
  hostLine(std::to_string(total) + (total == 1 ? " packet" : " packets") + " refused in the last " +
           interval + " s (" + describeRefusals(counts) + ")");
}

// Sent while counts change, and once more when they stop (the rates fall to
// zero); an idle tunnel sends nothing.
void HostProgram::refreshStatus(double seconds) {
  const TrafficTotals now = totals();
  const TrafficTotals earlier = std::exchange(lastTotals_, now);
  if (!notifier_.enabled() || !started_ || stopRequested_) return;
  const bool quiet = now == earlier;
  const bool silent = companion_ && companion_->silent();
  if (quiet && statusQuiet_ && silent == statusSilent_) return;
  statusQuiet_ = quiet;
  statusSilent_ = silent;
  notifier_.notify("STATUS=" +
                   trafficStatus(host_->interfaceName(), now, earlier, seconds, companionNote()));
}

TrafficTotals HostProgram::totals() const {
  const auto load = [](const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  return {load(traffic_->upPackets), load(traffic_->upBytes), load(traffic_->downPackets),
          load(traffic_->downBytes), refusedSinceStart_,      load(traffic_->held),
          emptySinceStart_,          cutSinceStart_};
}

void HostProgram::summarize() {
  summarized_ = true;
  hostLine(trafficSummary(totals()));
}

std::optional<int> HostProgram::onSignal() {
  signalfd_siginfo info{};
  if (::read(signals_.get(), &info, sizeof info) != sizeof info) return std::nullopt;
  switch (info.ssi_signo) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
    case SIGQUIT:
      beginStop();
      return std::nullopt;
    case SIGUSR1:
      provider_->sleepWithCompletionHandler([mailbox = mailbox_] {
        mailbox->post({Event::Kind::SleepCompleted, nullptr});
      });
      return std::nullopt;
    case SIGUSR2:
      provider_->wake();
      // Behind any sleep completion already posted, so the lines keep the
      // order in which things happened.
      mailbox_->post({Event::Kind::Woken, nullptr});
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void HostProgram::beginStop() {
  if (!stopRequested_) notifier_.notify("STOPPING=1");
  stopRequested_ = true;
  if (started_) {
    requestStop();
  } else if (!stopDeadline_) {
    // A stop while the start is still under way waits for it (bounded),
    // so the start cannot open a relay socket after the stop has run.
    stopDeadline_ = std::chrono::steady_clock::now() + kStopTimeout;
  }
}

void HostProgram::requestStop() {
  if (stopping_) return;
  stopping_ = true;
  stopDeadline_ = std::chrono::steady_clock::now() + kStopTimeout;
  provider_->stopTunnelWithReason(1, [mailbox = mailbox_] {
    mailbox->post({Event::Kind::StopCompleted, nullptr});
  });
}

std::optional<int> HostProgram::onEvent(const Event& event) {
  switch (event.kind) {
    case Event::Kind::StartCompleted:
      if (started_ || startFailed_) return std::nullopt;  // a completion called twice
      if (event.error) {
        startFailed_ = true;
        hostLine("start failed: " + describeError(event.error));
        return 1;
      }
      started_ = true;
      hostLine("tunnel started on " + host_->interfaceName());
      if (stopRequested_) {
        requestStop();
      } else {
        notifier_.notify("READY=1\nSTATUS=tunnel started on " + host_->interfaceName());
        if (auto ready = std::exchange(ready_, nullptr)) ready();
      }
      return std::nullopt;
    case Event::Kind::StopCompleted:
      return finishStop();
    case Event::Kind::SleepCompleted:
      hostLine("asleep");
      return std::nullopt;
    case Event::Kind::Woken:
      hostLine("woken");
      return std::nullopt;
    case Event::Kind::InterfaceLost:
      // The tunnel cannot carry anything any more: stop it, and let the
      // exit status tell whoever supervises this program.
      interfaceLost_ = true;
      hostLine("lost interface " + host_->interfaceName() + ": " + event.cause +
               (event.cause == platform::systemErrorText(EBADFD)
                    ? " (it was deleted); the tunnel stops: start tunnel-host again for a new one"
                    : ""));
      beginStop();
      return std::nullopt;
  }
  return std::nullopt;
}

// The cancel handler closes the relay socket on a worker after the stop
// completes; the exit waits for it so nothing is cut off half-way.
int HostProgram::finishStop() {
  const auto deadline = std::chrono::steady_clock::now() + kSocketCloseTimeout;
  while (provider_->udpFD.load() >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      tick();
      summarize();
      hostLine("stopped, but the relay socket is still open");
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  tick();
  summarize();
  hostLine("stopped, relay socket closed");
  return interfaceLost_ ? 1 : 0;
}

}  // namespace linuxhost
